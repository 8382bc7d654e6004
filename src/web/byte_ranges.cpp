#include "web/byte_ranges.hpp"

#include <algorithm>
#include <limits>
#include <random>

#include "support/ascii.hpp"
#include "support/http_date.hpp"

namespace pw::web {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// A run of decimal digits; values too large for 64 bits stick at the maximum, which for a
// byte position means "past any file".
std::optional<std::uint64_t> parseCount(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kNoLimit - digit) / 10 ? kNoLimit : value * 10 + digit;
  }
  return value;
}

RangeAsk parseRange(std::string_view field, std::uint64_t size) {
  using Kind = RangeAsk::Kind;
  field = ascii::TrimBlanks(field);
  const std::size_t equals = field.find('=');
  if (equals == std::string_view::npos || equals == 0) return {Kind::Malformed, {}};
  // Units we do not know are to be ignored, not refused.
  if (!ascii::EqualsIgnoringCase(field.substr(0, equals), "bytes")) return {Kind::WholeFile, {}};
  RangeAsk ask{Kind::Ranges, {}};
  std::size_t elements = 0;
  const std::string_view list = field.substr(equals + 1);
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view element = ascii::TrimBlanks(list.substr(start, end - start));
    start = end + 1;
    if (element.empty()) continue;  // lists may hold empty elements
    if (++elements > kMaxRanges) return {Kind::WholeFile, {}};
    const std::size_t dash = element.find('-');
    if (dash == std::string_view::npos) return {Kind::Malformed, {}};
    const std::string_view firstText = ascii::TrimBlanks(element.substr(0, dash));
    const std::string_view lastText = ascii::TrimBlanks(element.substr(dash + 1));
    if (firstText.empty()) {
      auto suffix = parseCount(lastText);
      if (!suffix) return {Kind::Malformed, {}};
      if (*suffix == 0 || size == 0) continue;  // asks for no bytes at all
      const std::uint64_t length = std::min(*suffix, size);
      ask.ranges.push_back({size - length, length});
      continue;
    }
    auto first = parseCount(firstText);
    auto last = lastText.empty() ? std::optional(kNoLimit) : parseCount(lastText);
    if (!first || !last || *last < *first) return {Kind::Malformed, {}};
    if (*first >= size) continue;  // starts past the end: this one cannot be met
    ask.ranges.push_back({*first, std::min(*last, size - 1) - *first + 1});
  }
  if (elements == 0) return {Kind::Malformed, {}};
  if (ask.ranges.empty()) return {Kind::Unsatisfiable, {}};
  // Overlapping ranges would make us send some bytes more than once, and a reply larger than
  // the file; the whole file is the cheaper honest answer.
  std::vector<ByteRange> sorted = ask.ranges;
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].first < sorted[i - 1].first + sorted[i - 1].length) return {Kind::WholeFile, {}};
  }
  return ask;
}

// An If-Range date must equal Last-Modified exactly; entity tags never match, having made none.
bool ifRangeHolds(std::string_view field, std::optional<std::int64_t> modified) {
  field = ascii::TrimBlanks(field);
  if (field.starts_with('"') || field.starts_with("W/")) return false;
  auto date = ParseHttpDate(field);
  return date && modified && *date == *modified;
}

}  // namespace

RangeAsk RangeAskOf(const StaticRequest& request, std::optional<std::int64_t> modified, std::uint64_t size) {
  if (request.range.empty() || !IsGetOrHead(request.method)) return {};
  if (!request.ifRange.empty() && !ifRangeHolds(request.ifRange, modified)) return {};
  RangeAsk ask = parseRange(request.range, size);
  // Clients that send a Range with every request should still get an empty file.
  if (ask.kind == RangeAsk::Kind::Unsatisfiable && size == 0) return {};
  return ask;
}

std::string ContentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1) + "/" +
         std::to_string(size);
}

std::string RandomBoundary() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  for (int word = 0; word < 2; ++word) {
    std::uint64_t bits = generator();
    for (int digit = 0; digit < 16; ++digit, bits >>= 4) boundary.push_back(kHex[bits & 0x0F]);
  }
  return boundary;
}

}  // namespace pw::web
