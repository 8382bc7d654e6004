/*
 * Turns the source text of literal tokens into values. Strings and character constants share one
 * escape decoder, which is told the closing quote, while numbers pick a base from their prefix and
 * leave the digits to std::from_chars. A bad literal gives an empty optional, and a bad number
 * also an error text. String and character tokens must arrive with both delimiters, since the
 * first and last byte are cut off.
 */
#include "template/detail/literal.hpp"

#include <charconv>
#include <limits>

#include "support/utf8.hpp"

namespace pw::tmpl::detail {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one escape sequence starting after the backslash at s[i]; advances i past it.
// Returns false when the sequence is not one the language knows.
bool decodeEscape(std::string_view s, std::size_t& i, char quote, std::string& out) {
  // A backslash at the very end of the body fails here. After a false return i may already have
  // moved, so callers give up instead of resuming.
  if (i >= s.size()) return false;
  char c = s[i++];
  switch (c) {
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'v': out.push_back('\v'); return true;
    case '\\': out.push_back('\\'); return true;
    case '"':
    case '\'':
      // A quote can be escaped only inside its own kind of literal: \' is refused in "..." and \"
      // in '...'.
      if (c != quote) return false;
      out.push_back(c);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        int d = hexDigit(s[i + k]);
        if (d < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      i += n;
      if (c == 'x') {
        out.push_back(static_cast<char>(v));
      } else {
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        utf8::Append(out, v);
      }
      return true;
    }
    default:
      if (c >= '0' && c <= '7') {
        // Octal escapes have exactly three digits, the first already in c: \101 goes 1, 8, 65,
        // which is 'A', while \400 would be 256 and not fit a byte.
        if (i + 2 > s.size()) return false;
        std::uint32_t v = static_cast<std::uint32_t>(c - '0');
        for (std::size_t k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + static_cast<std::uint32_t>(d - '0');
        }
        if (v > 255) return false;
        i += 2;
        out.push_back(static_cast<char>(v));
        return true;
      }
      return false;
  }
}

}  // namespace

std::optional<std::string> Unquote(std::string_view token) {
  if (token.front() == '`') return std::string(token.substr(1, token.size() - 2));
  std::string_view body = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] != '\\') {
      out.push_back(body[i++]);
      continue;
    }
    ++i;
    if (!decodeEscape(body, i, '"', out)) return std::nullopt;
  }
  return out;
}

std::optional<std::int64_t> CharValue(std::string_view token) {
  std::string_view body = token.substr(1, token.size() - 2);
  std::string bytes;
  if (body.empty()) return std::nullopt;
  if (body[0] == '\\') {
    std::size_t i = 1;
    bool unicode = body.size() > 1 && (body[1] == 'u' || body[1] == 'U');
    if (!decodeEscape(body, i, '\'', bytes) || i != body.size()) return std::nullopt;
    if (!unicode) return static_cast<unsigned char>(bytes[0]);
  } else {
    bytes = std::string(body);
  }
  auto b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  if (n == 1 && b[0] < 0x80) return b[0];
  // The lead byte must agree with the byte count, which also turns away 'ab'. For 'é', C3 A9 gives
  // (3 << 6) | 0x29 = 233.
  if (n == 2 && (b[0] & 0xE0) == 0xC0) return ((b[0] & 0x1F) << 6) | (b[1] & 0x3F);
  if (n == 3 && (b[0] & 0xF0) == 0xE0) return ((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F);
  if (n == 4 && (b[0] & 0xF8) == 0xF0) {
    return ((b[0] & 0x07) << 18) | ((b[1] & 0x3F) << 12) | ((b[2] & 0x3F) << 6) | (b[3] & 0x3F);
  }
  return std::nullopt;
}

std::optional<Value> NumberValue(std::string_view token, std::string& error) {
  std::string text;
  for (char c : token) {
    if (c != '_') text.push_back(c);
  }
  bool negative = text[0] == '-';
  std::string_view digits = text;
  if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
  auto illegal = [&] {
    error = "illegal number syntax: \"" + std::string(token) + "\"";
    return std::nullopt;
  };
  int base = 10;
  std::string_view body = digits;
  if (digits.size() > 1 && digits[0] == '0') {
    switch (digits[1]) {
      case 'x':
      case 'X':
        base = 16;
        body = digits.substr(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        body = digits.substr(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        body = digits.substr(2);
        break;
      default:
        // 0 means undecided: 0755 is octal, but 09.5 is the decimal 9.5, and the float test below
        // settles it.
        base = 0;
        body = digits.substr(1);
        break;  // octal, unless it has a fraction
    }
  }
  // In hex, e is a digit and the exponent letter is p, so 0x1e is the integer 30.
  bool isFloat = digits.find_first_of(base == 16 ? ".pP" : ".eE") != std::string_view::npos;
  if (isFloat) {
    if (base == 8 || base == 2) return illegal();
    std::string_view floatText = base == 16 ? body : digits;
    double f = 0;
    auto format = base == 16 ? std::chars_format::hex : std::chars_format::general;
    auto [ptr, ec] = std::from_chars(floatText.data(), floatText.data() + floatText.size(), f, format);
    if (ec != std::errc() || ptr != floatText.data() + floatText.size()) return illegal();
    return Value(negative ? -f : f);
  }
  if (base == 0) base = 8;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is accepted with a minus sign and
  // overflows without it.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && magnitude > kMax + (negative ? 1 : 0))) {
    error = std::string(token) + " overflows int";
    return std::nullopt;
  }
  if (body.empty() || ec != std::errc() || ptr != body.data() + body.size()) return illegal();
  // Negating while unsigned avoids signed overflow for the smallest int, whose magnitude has no
  // positive int64 form.
  if (negative) return Value(static_cast<std::int64_t>(0 - magnitude));
  return Value(static_cast<std::int64_t>(magnitude));
}

}  // namespace pw::tmpl::detail
