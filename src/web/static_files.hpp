// Answers requests under "/public/" from a directory on disk: files with conditional and
// range requests, directory listings, and the redirects that keep relative links working.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pw::web {

// Owns one open file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return Valid(); }

  // Gives up ownership without closing.
  int Release() noexcept;
  // Closes the descriptor held, if any, and holds `fd` instead.
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct StaticRequest {
  std::string_view method{};    // as sent; methods other than GET and HEAD get files whole
  std::string_view path{};      // decoded, after "/public", with its leading "/" and any final "/"
  std::string_view rawQuery{};  // without "?", empty when none
  // Header values, empty when absent.
  std::string_view ifModifiedSince{}, ifUnmodifiedSince{}, ifNoneMatch{}, ifMatch{}, ifRange{}, range{};
};

struct StaticReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order; Content-Length included
  std::string body;  // a complete small body (errors, redirects, listings), or empty

  // For a file the body is, for each segment, its `prefix` and then `length` bytes of `file`
  // from `offset`; then `trailer`. A whole file or a single range is one segment with an empty
  // prefix; several ranges carry their multipart headers in the prefixes.
  struct Segment {
    std::string prefix;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::vector<Segment> segments;
  std::string trailer;
  UniqueFd file;

  // The number of bytes the body amounts to: body, segments and trailer together.
  std::uint64_t BodyLength() const;
};

// The reply to `request` from the files under `rootDir`. Files are opened, not read (beyond
// the first bytes when their type must be sniffed); the caller streams the segments. For HEAD
// the reply is that of GET; the caller leaves the body out. Nothing whose real path lies
// outside the real path of `rootDir` is ever served.
StaticReply ServeStatic(const std::string& rootDir, const StaticRequest& request);

}  // namespace pw::web
