#include "support/durable_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace pw::files {
namespace {

// The one system call a case makes fail: its name, which of its calls (from 1) and the errno.
struct Injected {
  std::string_view call;
  int failing = 0;
  int error = 0;
};
Injected gInjected;
int gCalls = 0;

// True when this call of `call` is the one to fail; errno is then set.
bool failsNow(std::string_view call) {
  if (call != gInjected.call || ++gCalls != gInjected.failing) return false;
  errno = gInjected.error;
  return true;
}
ssize_t failingWrite(int fd, const void* data, std::size_t size) {
  return failsNow("write") ? -1 : ::write(fd, data, size);
}
int failingFsync(int fd) { return failsNow("fsync") ? -1 : ::fsync(fd); }
int failingRename(const char* from, const char* to) { return failsNow("rename") ? -1 : std::rename(from, to); }

// A write interrupted once, then cut to three bytes a call, as a pipe or a full buffer can.
ssize_t shortWrite(int fd, const void* data, std::size_t size) {
  if (gCalls++ == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, data, std::min<std::size_t>(size, 3));
}

class durable_file : public testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override {
    SetSystemCallsForTesting({});
    std::filesystem::remove_all(folder_);
  }
  // A new folder holding the file "notice", and a folder "failed" inside it.
  void fresh() {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
    char pattern[] = "/tmp/pw-durable-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    target_ = folder_ + "/failed";
    ASSERT_TRUE(EnsureFolder(target_));
    ASSERT_TRUE(WriteDurably(folder_, "notice", "old"));
    gCalls = 0;
  }
  // The contents of each regular file of a folder, "name=contents", in name order.
  std::string files(const std::string& folder) {
    Result<std::vector<std::string>> names = FileNames(folder);
    std::string listing;
    for (const auto& name : names.value()) listing += name + "=" + ReadWhole(folder + "/" + name).value() + " ";
    return listing;
  }
  std::string folder_;
  std::string target_;
};

// Each failure is reported with the call, the path and the system's reason; a failed write
// leaves the old file whole and no temporary file behind.
TEST_F(durable_file, a_failed_call_is_an_error_and_leaves_the_old_file_or_the_new_one_whole) {
  struct Case {
    const char* what;
    std::function<Result<void>(const std::string& folder, const std::string& target)> operation;
    Injected injected;
    std::string error;  // with {f} for the folder
    std::string folderAfter;
    std::string targetAfter;
  };
  auto write = [](const std::string& folder, const std::string&) { return WriteDurably(folder, "notice", "new"); };
  auto move = [](const std::string& folder, const std::string& target) {
    return MoveDurably(folder, "notice", target);
  };
  auto remove = [](const std::string& folder, const std::string&) { return RemoveDurably(folder, "notice"); };
  const Case cases[] = {
      {"a full disk", write, {"write", 1, ENOSPC}, "write {f}/.tmp-notice: No space left on device", "notice=old ", ""},
      {"the file's fsync", write, {"fsync", 1, EIO}, "fsync {f}/.tmp-notice: Input/output error", "notice=old ", ""},
      {"the rename", write, {"rename", 1, EACCES}, "rename {f}/notice: Permission denied", "notice=old ", ""},
      // The new file is in place, but whether it survives a power cut is not known: an error.
      {"the folder's fsync", write, {"fsync", 2, EIO}, "fsync {f}: Input/output error", "notice=new ", ""},
      {"a move's rename",
       move,
       {"rename", 1, EXDEV},
       "rename {f}/failed/notice: Invalid cross-device link",
       "notice=old ",
       ""},
      {"a move's sync of the target",
       move,
       {"fsync", 1, EIO},
       "fsync {f}/failed: Input/output error",
       "",
       "notice=old "},
      {"a move's sync of the folder", move, {"fsync", 2, EIO}, "fsync {f}: Input/output error", "", "notice=old "},
      {"a removal's sync", remove, {"fsync", 1, EIO}, "fsync {f}: Input/output error", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    gInjected = c.injected;
    SetSystemCallsForTesting({&failingWrite, &failingFsync, &failingRename});
    Result<void> done = c.operation(folder_, target_);
    SetSystemCallsForTesting({});
    ASSERT_FALSE(done);
    std::string expected = c.error;
    expected.replace(expected.find("{f}"), 3, folder_);
    EXPECT_EQ(done.error().text, expected);
    EXPECT_EQ(files(folder_), c.folderAfter) << "no .tmp- file is left";
    EXPECT_EQ(files(target_), c.targetAfter);
  }
}

TEST_F(durable_file, an_interrupted_or_short_write_goes_on_until_the_whole_contents_are_written) {
  SetSystemCallsForTesting({.write = &shortWrite});
  ASSERT_TRUE(WriteDurably(folder_, "notice", "a notice of some length"));
  EXPECT_EQ(files(folder_), "notice=a notice of some length ");
  EXPECT_GT(gCalls, 8);
}

TEST_F(durable_file, only_a_folder_of_the_service_writable_by_it_alone_is_its_own) {
  struct Case {
    mode_t mode;
    std::string error;  // empty when the folder is accepted
  } cases[] = {
      {0700, ""},
      {0755, ""},  // others may look in: each file in it is 0600
      {0770,
       "can be written by group or others (mode 0770): a spool folder must be writable by its owner alone "
       "(chmod 700)"},
      {0702,
       "can be written by group or others (mode 0702): a spool folder must be writable by its owner alone "
       "(chmod 700)"},
      {01777,
       "can be written by group or others (mode 1777): a spool folder must be writable by its owner alone "
       "(chmod 700)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(target_.c_str(), c.mode), 0);
    Result<void> own = CheckOwnFolder(target_);
    EXPECT_EQ(own ? "" : own.error().text, c.error);
  }
  EXPECT_EQ(CheckOwnFolder(folder_ + "/notice").error().text, "is not a folder");
  if (::geteuid() == 0) {  // only root can give a folder away
    ASSERT_EQ(::chmod(target_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(target_.c_str(), 4321, 4321), 0);
    EXPECT_EQ(CheckOwnFolder(target_).error().text,
              "is owned by uid 4321, not by the service's user (uid 0): a spool folder must be the service's own "
              "(chown it, or let the service make it)");
  }
}

// A name planted at the temporary file's place is taken away, never followed: the file a link
// points to keeps its contents, and a file left by a write cut short is made anew.
TEST_F(durable_file, a_planted_link_or_a_leftover_at_the_temporary_name_is_replaced_not_followed) {
  const std::string outside = target_ + "/outside";
  std::ofstream(outside) << "precious";
  ASSERT_EQ(::symlink(outside.c_str(), (folder_ + "/.tmp-notice").c_str()), 0);
  ASSERT_TRUE(WriteDurably(folder_, "notice", "new"));
  EXPECT_EQ(files(folder_), "notice=new ");
  EXPECT_EQ(ReadWhole(outside).value(), "precious");

  std::ofstream(folder_ + "/.tmp-notice") << "a write cut short, and longer than the next one";
  ASSERT_TRUE(WriteDurably(folder_, "notice", "newer"));
  EXPECT_EQ(files(folder_), "notice=newer ");
  struct stat info {};
  ASSERT_EQ(::stat((folder_ + "/notice").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A link to a folder there (where the old open would have failed or written through) is gone too.
  ASSERT_EQ(::symlink(target_.c_str(), (folder_ + "/.tmp-notice").c_str()), 0);
  Result<UniqueFd> created = CreateFresh(folder_ + "/.tmp-notice");
  ASSERT_TRUE(created);
  struct stat made {};
  ASSERT_EQ(::lstat((folder_ + "/.tmp-notice").c_str(), &made), 0);
  EXPECT_TRUE(S_ISREG(made.st_mode));
}

}  // namespace
}  // namespace pw::files
