// Files that must survive a crash or a power cut: written whole or not at all, renamed and
// removed with the folder synced, and a folder locked for the one process that owns it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace pw::files {

// Creates the folder (its last component only) with mode 0700 unless it exists.
Result<void> EnsureFolder(const std::string& folder);

// Whether a folder that the service keeps its own files in is its own: a folder (followed if
// a link), owned by the process's user, and writable by no one else. The error text says what
// is wrong and how to fix it, without the folder's name, which the caller puts first: "can be
// written by group or others (mode 0777): ...".
Result<void> CheckOwnFolder(const std::string& folder);

// Creates `path` for writing (mode 0600) as a new file, never through a symbolic link
// (O_CREAT | O_EXCL | O_NOFOLLOW): whatever is already there under that name, a file left by a
// write cut short or a planted link, is removed first, and only the name itself, never what a
// link points to.
Result<UniqueFd> CreateFresh(const std::string& path);

// Writes `contents` as folder/name so that, whatever happens, the file is either the old one or
// the new one whole: a temporary name starting with ".tmp-" made by CreateFresh, fsync, rename,
// fsync of the folder.
Result<void> WriteDurably(const std::string& folder, const std::string& name, std::string_view contents);

// Whether a spool's folder can be written, as its writes found: the error of the last write when
// it failed (a full disk: "... No space left on device"), until a write succeeds. Safe from any
// thread; cheap enough for every readiness probe.
class WriteHealth {
 public:
  // Notes a write's outcome and gives it back; `turnedFaulty` tells whether it is the first of a
  // run of failures.
  Result<void> Note(Result<void> written, bool* turnedFaulty = nullptr);
  bool Faulty() const;
  // The last write's error; otherwise a folder that access(2) finds not writable; none when
  // the folder can be written.
  std::optional<std::string> Fault(const std::string& folder) const;
  // A small write of its own in `folder` (removed at once), noted as any write: while writes
  // fail, a spool probes so that the fault clears once the disk has room again.
  void Probe(const std::string& folder);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> fault_;
};

// Moves folder/name into `target` (a folder on the same file system) and syncs both folders.
Result<void> MoveDurably(const std::string& folder, const std::string& name, const std::string& target);

// Removes folder/name and syncs the folder.
Result<void> RemoveDurably(const std::string& folder, const std::string& name);

Result<std::string> ReadWhole(const std::string& path);

// The system calls of the durable writes that can fail on a sound file system (a full disk, an
// I/O error). Tests put failing ones in their place; an empty one is the system's own.
struct SystemCalls {
  ssize_t (*write)(int fd, const void* data, std::size_t size) = nullptr;
  int (*fsync)(int fd) = nullptr;
  int (*rename)(const char* from, const char* to) = nullptr;
};

// Uses `calls` from now on, in every thread (set while no durable write is under way); gives
// back the ones it replaced.
SystemCalls SetSystemCallsForTesting(SystemCalls calls);

// The names of the regular files of a folder, sorted by byte value.
Result<std::vector<std::string>> FileNames(const std::string& folder);

// An exclusive flock on a folder, held until destruction (or the end of the process).
class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(int fd) : fd_(fd) {}
  ~FolderLock();
  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Locks the folder without waiting. None when another process holds the lock.
Result<std::optional<FolderLock>> LockFolder(const std::string& folder);

// Makes a spool's folder (mode 0700) unless it exists, checks that it is the process's own
// (CheckOwnFolder: whoever else can write there can plant files, or links that a write would
// follow) and locks it for this process. `what` names the folder in the error texts ("Teams
// notice spool"), `setting` the variable that gives each instance its own. A folder that others
// can write or that another process holds is an error of kind Refused, which the start makes
// fatal; any other failure (a folder that cannot be made now) is of kind Other.
Result<FolderLock> ClaimSpoolFolder(const std::string& folder, std::string_view what, std::string_view setting);

}  // namespace pw::files
