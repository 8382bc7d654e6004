#include "support/json_writer.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <vector>

#include "support/utf8.hpp"

namespace pw::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\\ufffd";
// Doubles from here on are written with an exponent; below it, integral ones exactly.
constexpr double kExponentFrom = 1e21;
constexpr double kExponentBelow = 1e-6;

void appendUnicodeEscape(std::string& out, unsigned code) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(code >> shift) & 0xF]);
}

// Rewrites the exponent that std::to_chars gives ("e-07", "e+21") without
// leading zeros ("e-7", "e+21").
void appendScientific(std::string& out, std::string_view text) {
  std::size_t e = text.find('e');
  out.append(text.substr(0, e + 2));
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buffer[128];
  std::to_chars_result r{};
  double magnitude = std::fabs(d);
  if (magnitude < kExponentFrom && d == std::trunc(d)) {
    r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed, 0);
  } else if (magnitude < kExponentFrom && magnitude >= kExponentBelow) {
    r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
  } else {
    r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    appendScientific(out, std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer)));
    return;
  }
  out.append(buffer, r.ptr);
}

template <class Integer>
void appendInteger(std::string& out, Integer n) {
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, r.ptr);
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
          break;
      }
      ++i;
      continue;
    }
    // Overlong forms, surrogates, code points above U+10FFFF and truncated sequences are invalid.
    auto [codePoint, length] = utf8::Decode(text, i);
    if (codePoint < 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript, so they never go out raw.
    if (codePoint == 0x2028 || codePoint == 0x2029) {
      appendUnicodeEscape(out, static_cast<unsigned>(codePoint));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
}

void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out.append("null"); break;
    case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    case boost::json::kind::int64: appendInteger(out, v.get_int64()); break;
    case boost::json::kind::uint64: appendInteger(out, v.get_uint64()); break;
    case boost::json::kind::double_: appendDouble(out, v.get_double()); break;
    case boost::json::kind::string: AppendString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, element);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(v.get_object().size());
      for (const auto& member : v.get_object()) members.push_back(&member);
      // std::string_view compares as unsigned bytes, which is the order wanted.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
      out.push_back('{');
      bool first = true;
      for (const auto* member : members) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, member->key());
        out.push_back(':');
        AppendValue(out, member->value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string Write(const boost::json::value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

}  // namespace pw::json
