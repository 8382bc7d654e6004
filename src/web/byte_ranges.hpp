// Range requests on static files: the Range and If-Range fields, and the texts of a
// ranged reply (Content-Range, the boundary of a multipart/byteranges body).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/static_reply.hpp"

namespace pw::web {

// More ranges than this in one request are no reader's need, only a way to multiply the reply.
inline constexpr std::size_t kMaxRanges = 16;

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

struct RangeAsk {
  enum class Kind { WholeFile, Ranges, Unsatisfiable, Malformed };
  Kind kind = Kind::WholeFile;
  std::vector<ByteRange> ranges;  // for Ranges: within the file, in the order asked, none overlapping
};

// What the request's Range asks of a file of `size` bytes last modified at `modified`. The
// whole file when there is no Range, the method is not GET or HEAD, If-Range does not hold,
// the unit is unknown, more than kMaxRanges are asked or they overlap, and when an empty
// file is asked for bytes it cannot have.
RangeAsk RangeAskOf(const StaticRequest& request, std::optional<std::int64_t> modified, std::uint64_t size);

// "bytes first-last/size".
std::string ContentRange(const ByteRange& range, std::uint64_t size);

// 32 random hexadecimal digits that separate the parts of a multipart/byteranges body.
std::string RandomBoundary();

}  // namespace pw::web
