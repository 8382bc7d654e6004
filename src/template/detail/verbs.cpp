#include "template/detail/verbs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "support/utf8.hpp"
#include "template/detail/quote.hpp"

namespace pw::tmpl::detail {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Shortest digits that read back as `f`, with the decimal exponent of the first digit.
void shortestDigits(double f, std::string& digits, int& exponent) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(result.ptr - buf));
  std::size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exponent);
}

// The language's %v and %g without precision: the shortest digits that read back as `f`,
// in exponent form when the exponent is below -4 or at least 6 (100000 but 1e+06).
void formatShortest(std::string& body, double f, char expChar) {
  std::string digits;
  int exponent = 0;
  shortestDigits(f, digits, exponent);
  if (exponent < -4 || exponent >= 6) {
    body.push_back(digits[0]);
    if (digits.size() > 1) {
      body.push_back('.');
      body.append(digits, 1);
    }
    body.push_back(expChar);
    body.push_back(exponent < 0 ? '-' : '+');
    int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) body.push_back('0');
    body.append(std::to_string(mag));
    return;
  }
  if (exponent < 0) {
    body.append("0.");
    body.append(static_cast<std::size_t>(-exponent - 1), '0');
    body.append(digits);
    return;
  }
  auto intDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= intDigits) {
    body.append(digits);
    body.append(intDigits - digits.size(), '0');
  } else {
    body.append(digits, 0, intDigits);
    body.push_back('.');
    body.append(digits, intDigits);
  }
}

// Pads what was appended since `start` to the width, on the left unless '-' was given.
void pad(std::string& out, std::size_t start, const Directive& directive) {
  if (directive.width < 0) return;
  std::size_t have = runeCount(std::string_view(out).substr(start));
  auto want = static_cast<std::size_t>(directive.width);
  if (have >= want) return;
  if (directive.minus) {
    out.append(want - have, ' ');
  } else {
    out.insert(start, want - have, ' ');
  }
}

// Sign, prefix and digits of a number, with zero padding between sign and digits.
void appendNumber(std::string& out, char sign, std::string_view prefix, std::string_view digits,
                  const Directive& directive, bool zeroPadAllowed) {
  std::size_t start = out.size();
  if (sign) out.push_back(sign);
  out.append(prefix);
  std::size_t length = (sign ? 1 : 0) + prefix.size() + digits.size();
  if (zeroPadAllowed && directive.zero && !directive.minus && directive.width > 0 &&
      length < static_cast<std::size_t>(directive.width)) {
    out.append(static_cast<std::size_t>(directive.width) - length, '0');
  }
  out.append(digits);
  pad(out, start, directive);
}

}  // namespace

void FormatInteger(std::string& out, bool negative, std::uint64_t magnitude, char verb, const Directive& directive) {
  if (verb == 'c') {
    std::size_t start = out.size();
    utf8::Append(out, negative ? -1 : static_cast<std::int64_t>(std::min<std::uint64_t>(magnitude, 0x110000)));
    pad(out, start, directive);
    return;
  }
  if (verb == 'q') {
    std::size_t start = out.size();
    std::int64_t r = negative || magnitude > 0x10FFFF ? 0xFFFD : static_cast<std::int64_t>(magnitude);
    if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
    out.push_back('\'');
    AppendQuotedRune(out, static_cast<std::int32_t>(r), '\'');
    out.push_back('\'');
    pad(out, start, directive);
    return;
  }
  if (verb == 'U') {
    std::size_t start = out.size();
    char buf[32];
    std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(magnitude));
    out.append(negative ? "U+FFFD" : buf);
    pad(out, start, directive);
    return;
  }
  int base = 10;
  std::string_view prefix;
  const char* digitsOf = kHexLower;
  switch (verb) {
    case 'x':
      base = 16;
      prefix = directive.sharp ? "0x" : "";
      break;
    case 'X':
      base = 16;
      prefix = directive.sharp ? "0X" : "";
      digitsOf = kHexUpper;
      break;
    case 'o':
      base = 8;
      prefix = directive.sharp ? "0" : "";
      break;
    case 'O':
      base = 8;
      prefix = "0o";
      break;
    case 'b':
      base = 2;
      prefix = directive.sharp ? "0b" : "";
      break;
    default: break;
  }
  char buf[72];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = digitsOf[magnitude % static_cast<unsigned>(base)];
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude != 0);
  std::string digits(p, end);
  if (directive.precision >= 0) {
    if (directive.precision == 0 && digits == "0") digits.clear();
    if (digits.size() < static_cast<std::size_t>(directive.precision)) {
      digits.insert(0, static_cast<std::size_t>(directive.precision) - digits.size(), '0');
    }
  }
  if (base == 8 && directive.sharp && verb == 'o' && !digits.empty() && digits[0] == '0') prefix = "";
  char sign = negative ? '-' : directive.plus ? '+' : directive.space ? ' ' : 0;
  appendNumber(out, sign, prefix, digits, directive, directive.precision < 0);
}

void FormatFloat(std::string& out, double f, char verb, const Directive& directive) {
  std::string body;
  bool negative = std::signbit(f);
  if (std::isnan(f)) {
    Directive noZero = directive;
    noZero.zero = false;
    appendNumber(out, directive.plus ? '+' : directive.space ? ' ' : 0, "", "NaN", noZero, false);
    return;
  }
  if (std::isinf(f)) {
    Directive noZero = directive;
    noZero.zero = false;
    appendNumber(out,
                 negative                          ? '-'
                 : (directive.plus || verb == 'v') ? '+'
                 : directive.space                 ? ' '
                                                   : 0,
                 "", "Inf", noZero, false);
    return;
  }
  double magnitude = std::fabs(f);
  char lower = verb == 'v' ? 'g' : static_cast<char>(verb | 0x20);
  bool upper = verb == 'E' || verb == 'G';
  if (lower == 'g' && directive.precision < 0) {
    formatShortest(body, magnitude, upper ? 'E' : 'e');
  } else {
    int precision = directive.precision < 0 ? 6 : directive.precision;
    char conversion = lower == 'f' ? 'f' : upper ? static_cast<char>(lower - 'a' + 'A') : lower;
    std::string fmt = directive.sharp ? "%#.*" : "%.*";
    fmt.push_back(conversion);
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, fmt.c_str(), precision, magnitude);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
      body.assign(buf, static_cast<std::size_t>(n));
    } else {
      std::vector<char> big(static_cast<std::size_t>(n) + 1);
      std::snprintf(big.data(), big.size(), fmt.c_str(), precision, magnitude);
      body.assign(big.data(), static_cast<std::size_t>(n));
    }
  }
  char sign = negative ? '-' : directive.plus ? '+' : directive.space ? ' ' : 0;
  appendNumber(out, sign, "", body, directive, true);
}

void FormatString(std::string& out, std::string_view s, char verb, const Directive& directive) {
  std::size_t start = out.size();
  if (directive.precision >= 0) {
    std::size_t keep = 0;
    for (int n = 0; keep < s.size() && n < directive.precision; ++n) keep += utf8::Decode(s, keep).length;
    s = s.substr(0, keep);
  }
  if (verb == 'q') {
    AppendQuoted(out, s, directive.sharp);
  } else if (verb == 'x' || verb == 'X') {
    const char* digits = verb == 'x' ? kHexLower : kHexUpper;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (directive.space && i > 0) out.push_back(' ');
      if (directive.sharp && (i == 0 || directive.space)) out.append(verb == 'x' ? "0x" : "0X");
      auto b = static_cast<unsigned char>(s[i]);
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 0xF]);
    }
  } else {
    out.append(s);
  }
  pad(out, start, directive);
}

}  // namespace pw::tmpl::detail
