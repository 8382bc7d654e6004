#include "support/durable_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace pw::files {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now, so that a failing close can be reported.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

SystemCalls& injected() {
  static SystemCalls calls;
  return calls;
}

ssize_t writeSome(int fd, const void* data, std::size_t size) {
  auto call = injected().write;
  return call ? call(fd, data, size) : ::write(fd, data, size);
}

int syncFile(int fd) {
  auto call = injected().fsync;
  return call ? call(fd) : ::fsync(fd);
}

int renameFile(const char* from, const char* to) {
  auto call = injected().rename;
  return call ? call(from, to) : ::rename(from, to);
}

Error failure(std::string_view what, const std::string& path) {
  return Error{std::string(what) + " " + path + ": " + std::strerror(errno)};
}

std::string join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

Result<void> syncFolder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return failure("open", folder);
  if (syncFile(fd.get()) != 0) return failure("fsync", folder);
  return {};
}

}  // namespace

Result<void> EnsureFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return syncFolder(folder);
  if (errno != EEXIST) return failure("mkdir", folder);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return failure("stat", folder);
  if (!S_ISDIR(info.st_mode)) return Error{"mkdir " + folder + ": not a folder"};
  return {};
}

Result<void> CheckOwnFolder(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return failure("stat", folder);
  if (!S_ISDIR(info.st_mode)) return Error{"is not a folder"};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  if (uid_t self = ::geteuid(); info.st_uid != self) {
    // Its owner could put files in it or take them away, whatever its mode.
    return Error{"is owned by uid " + std::to_string(info.st_uid) + ", not by the service's user (uid " +
                 std::to_string(self) +
                 "): a spool folder must be the service's own (chown it, or let the "
                 "service make it)"};
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Anyone who can write in it can plant a file that is then read as the service's own.
    return Error{std::string("can be written by group or others (mode ") + mode +
                 "): a spool folder must be writable by its owner alone (chmod 700)"};
  }
  return {};
}

Result<UniqueFd> CreateFresh(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), kFlags, 0600));
  if (!fd && errno == EEXIST) {
    // unlink takes the name away, never a link's target.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure("remove", path);
    fd.Reset(::open(path.c_str(), kFlags, 0600));
  }
  if (!fd) return failure("open", path);
  return fd;
}

Result<void> WriteDurably(const std::string& folder, const std::string& name, std::string_view contents) {
  const std::string temporary = join(folder, ".tmp-" + name);
  Result<UniqueFd> created = CreateFresh(temporary);
  if (!created) return created.error();
  Fd fd(created->Release());
  auto discard = [&](Error error) {
    ::unlink(temporary.c_str());
    return error;
  };
  while (!contents.empty()) {
    ssize_t n = writeSome(fd.get(), contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return discard(failure("write", temporary));
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  if (syncFile(fd.get()) != 0) return discard(failure("fsync", temporary));
  if (!fd.close()) return discard(failure("close", temporary));
  const std::string path = join(folder, name);
  if (renameFile(temporary.c_str(), path.c_str()) != 0) return discard(failure("rename", path));
  return syncFolder(folder);
}

Result<void> MoveDurably(const std::string& folder, const std::string& name, const std::string& target) {
  const std::string from = join(folder, name);
  const std::string to = join(target, name);
  if (renameFile(from.c_str(), to.c_str()) != 0) return failure("rename", to);
  if (auto synced = syncFolder(target); !synced) return synced;
  return syncFolder(folder);
}

Result<void> RemoveDurably(const std::string& folder, const std::string& name) {
  const std::string path = join(folder, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure("remove", path);
  return syncFolder(folder);
}

Result<std::string> ReadWhole(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failure("open", path);
  std::string data;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("read", path);
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::vector<std::string>> FileNames(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return failure("open", folder);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      names.push_back(std::move(name));
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

SystemCalls SetSystemCallsForTesting(SystemCalls calls) { return std::exchange(injected(), calls); }

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<std::optional<FolderLock>> LockFolder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return failure("open", folder);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FolderLock>();
    return failure("flock", folder);
  }
  return std::optional<FolderLock>(FolderLock(fd.release()));
}

Result<FolderLock> ClaimSpoolFolder(const std::string& folder, std::string_view what, std::string_view setting) {
  if (auto made = EnsureFolder(folder); !made) return made.error();
  const std::string named = std::string(what) + " \"" + folder + "\" ";
  if (auto own = CheckOwnFolder(folder); !own) return Error{named + own.error().text, ErrorKind::Refused};
  auto locked = LockFolder(folder);
  if (!locked) return locked.error();
  if (!*locked) {
    return Error{named +
                     "is locked by another process: run one process per spool folder, or give each instance its own " +
                     std::string(setting),
                 ErrorKind::Refused};
  }
  return std::move(**locked);
}

Result<void> WriteHealth::Note(Result<void> written, bool* turnedFaulty) {
  std::lock_guard lock(mutex_);
  if (turnedFaulty) *turnedFaulty = !written && !fault_;
  if (written) {
    fault_.reset();
  } else {
    fault_ = written.error().text;
  }
  return written;
}

bool WriteHealth::Faulty() const {
  std::lock_guard lock(mutex_);
  return fault_.has_value();
}

std::optional<std::string> WriteHealth::Fault(const std::string& folder) const {
  {
    std::lock_guard lock(mutex_);
    if (fault_) return fault_;
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return "access " + folder + ": " + std::strerror(errno);
  return std::nullopt;
}

void WriteHealth::Probe(const std::string& folder) {
  // As large as a notice or a choice may be: a disk with room for it has room for them.
  constexpr std::size_t kProbeBytes = 4096;
  constexpr const char* kProbeName = ".probe";
  Result<void> written = WriteDurably(folder, kProbeName, std::string(kProbeBytes, '\n'));
  if (written) (void)RemoveDurably(folder, kProbeName);
  (void)Note(std::move(written));
}

}  // namespace pw::files
