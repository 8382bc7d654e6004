#include "support/unique_fd.hpp"

#include <unistd.h>

#include <utility>

namespace pw {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::Reset(int fd) noexcept {
  // A failed close of a descriptor we only read from loses nothing worth reporting.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace pw
