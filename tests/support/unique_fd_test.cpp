/*
 * Checks that one descriptor survives a move construction and a move assignment, and is closed
 * when its last owner leaves scope.
 */
#include "support/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace pw {
namespace {

TEST(unique_fd, closes_what_it_owns_once) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.Valid());  // NOLINT: checking the moved-from state is the point
    EXPECT_EQ(second.Get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.Get(), raw);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  // The number is free for reuse now, so nothing may open a descriptor before this probe.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace pw
