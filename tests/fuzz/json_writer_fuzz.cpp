// Fuzzes the JSON writer: whatever text or value it is given, it writes JSON that parses
// strictly, gives back text that was valid UTF-8 as it was, sorts object members, and never
// lets out a byte that could end an HTML script or a line.
#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "support/json_writer.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// Valid UTF-8 as the writer understands it: shortest forms only, no surrogates, nothing
// above U+10FFFF.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char lead = byte(0);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (length == 0 || i + length > s.size()) return false;
    std::uint32_t code = length == 1 ? lead : lead & (0xFFu >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(k) & 0xC0) != 0x80) return false;
      code = (code << 6) | (byte(k) & 0x3F);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void checkSafeBytes(std::string_view out) {
  for (char c : out) {
    auto byte = static_cast<unsigned char>(c);
    check(byte >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  check(out.find("\u2028") == std::string_view::npos && out.find("\u2029") == std::string_view::npos);
}

double numberOf(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// Boost.JSON may read a double one unit in the last place away from the nearest one, on
// the way in as on the way back.
bool closeEnough(double a, double b) {
  if (a == b) return true;
  return std::fabs(a - b) <= 4 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(a), std::fabs(b));
}

// The value written, read back: numbers compared by what they amount to (the writer prints
// an integral double without a fraction, which reads back as an integer), infinities as null.
bool sameValue(const boost::json::value& original, const boost::json::value& back) {
  if (original.is_double() && !std::isfinite(original.get_double())) return back.is_null();
  if (original.is_number() && back.is_number()) {
    if (original.is_double() || back.is_double()) return closeEnough(numberOf(original), numberOf(back));
    return original == back;
  }
  if (original.kind() != back.kind()) return false;
  if (original.is_array()) {
    const auto& x = original.get_array();
    const auto& y = back.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameValue(x[i], y[i])) return false;
    }
    return true;
  }
  if (original.is_object()) {
    const auto& x = original.get_object();
    const auto& y = back.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const boost::json::value* other = y.if_contains(member.key());
      if (!other || !sameValue(member.value(), *other)) return false;
    }
    return true;
  }
  return original == back;
}

// Parsed objects keep their members in the order read, which must be ascending byte order.
void checkMemberOrder(const boost::json::value& v) {
  if (v.is_array()) {
    for (const auto& element : v.get_array()) checkMemberOrder(element);
  } else if (v.is_object()) {
    std::string_view previous;
    bool first = true;
    for (const auto& member : v.get_object()) {
      std::string_view name = member.key();
      check(first || previous < name);
      first = false;
      previous = name;
      checkMemberOrder(member.value());
    }
  }
}

// Whether every name and string in `v` is valid UTF-8: only those are written back unchanged.
bool allValidUtf8(const boost::json::value& v) {
  if (v.is_string()) return validUtf8(v.get_string());
  if (v.is_array()) {
    return std::all_of(v.get_array().begin(), v.get_array().end(), allValidUtf8);
  }
  if (v.is_object()) {
    for (const auto& member : v.get_object()) {
      if (!validUtf8(member.key()) || !allValidUtf8(member.value())) return false;
    }
  }
  return true;
}

void checkString(std::string_view text) {
  std::string out;
  pw::json::AppendString(out, text);
  checkSafeBytes(out);
  boost::system::error_code ec;
  boost::json::value back = boost::json::parse(out, ec);
  check(!ec && back.is_string());
  if (validUtf8(text)) check(back.get_string() == text);
}

void checkValue(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options lenient;
  lenient.allow_invalid_utf8 = true;
  boost::json::value original = boost::json::parse(text, ec, {}, lenient);
  if (ec) return;
  std::string out = pw::json::Write(original);
  checkSafeBytes(out);
  boost::json::value back = boost::json::parse(out, ec);
  check(!ec);
  // Names that were not valid UTF-8 are sorted as they were, then written with U+FFFD.
  if (allValidUtf8(original)) {
    checkMemberOrder(back);
    check(sameValue(original, back));
  }
}

}  // namespace

// The input is taken both as text to quote and as a JSON document to write back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkString(input);
  checkValue(input);
  return 0;
}
