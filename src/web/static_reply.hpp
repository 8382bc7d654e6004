// What a request under "/public/" asks and what is answered: the shapes shared by the file
// server and its parts (preconditions, ranges, listings).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/unique_fd.hpp"

namespace pw::web {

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
  std::uint64_t BodyLength() const {
    std::uint64_t total = body.size() + trailer.size();
    for (const Segment& segment : segments) total += segment.prefix.size() + segment.length;
    return total;
  }
};

// Appends the Content-Length of what the reply holds so far; the last header of every reply with a body.
inline void AddContentLength(StaticReply& reply) {
  reply.headers.emplace_back("Content-Length", std::to_string(reply.BodyLength()));
}

// The methods that read without changing anything: only they are answered "not modified" or in ranges.
inline bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace pw::web
