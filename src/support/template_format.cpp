#include "support/template_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace pw::tmpl::detail {
namespace {

struct Directive {
  bool sharp = false;
  bool zero = false;
  bool plus = false;
  bool minus = false;
  bool space = false;
  int width = -1;
  int precision = -1;
};

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Decodes the UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1
// for a byte that does not start a valid sequence.
std::pair<std::int32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {-1, 1};
  std::int32_t r = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b(k) & 0x3F);
  }
  static constexpr std::int32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMinForLength[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

void appendUtf8(std::string& out, std::int64_t rune) {
  if (rune < 0 || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = 0xFFFD;
  auto r = static_cast<std::uint32_t>(rune);
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

void appendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHexLower[(v >> shift) & 0xF]);
}

// One code point inside a quoted literal; `quote` is the delimiter that needs escaping.
void appendQuotedRune(std::string& out, std::int32_t r, char quote) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (r == quote) {
    out.push_back('\\');
    out.push_back(quote);
  } else if (r < 0x20 || r == 0x7F) {
    appendHexEscape(out, 'x', static_cast<std::uint32_t>(r), 2);
  } else if (r >= 0x80 && r < 0xA0) {
    appendHexEscape(out, 'u', static_cast<std::uint32_t>(r), 4);
  } else {
    appendUtf8(out, r);
  }
}

void appendQuoted(std::string& out, std::string_view s, bool backquoteIfPossible) {
  if (backquoteIfPossible) {
    bool plain = true;
    for (std::size_t i = 0; i < s.size() && plain;) {
      auto [r, len] = decodeRune(s, i);
      plain = r >= 0 && r != '`' && r != 0x7F && (r >= 0x20 || r == '\t') && r != 0xFEFF;
      i += len;
    }
    if (plain) {
      out.push_back('`');
      out.append(s);
      out.push_back('`');
      return;
    }
  }
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (r < 0) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else {
      appendQuotedRune(out, r, '"');
    }
    i += len;
  }
  out.push_back('"');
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
void appendNumber(std::string& out, char sign, std::string_view prefix, std::string_view digits, const Directive& directive,
                  bool zeroPadAllowed) {
  std::size_t start = out.size();
  if (sign) out.push_back(sign);
  out.append(prefix);
  std::size_t length = (sign ? 1 : 0) + prefix.size() + digits.size();
  if (zeroPadAllowed && directive.zero && !directive.minus && directive.width > 0 && length < static_cast<std::size_t>(directive.width)) {
    out.append(static_cast<std::size_t>(directive.width) - length, '0');
  }
  out.append(digits);
  pad(out, start, directive);
}

void formatInteger(std::string& out, bool negative, std::uint64_t magnitude, char verb, const Directive& directive) {
  if (verb == 'c') {
    std::size_t start = out.size();
    appendUtf8(out, negative ? -1 : static_cast<std::int64_t>(std::min<std::uint64_t>(magnitude, 0x110000)));
    pad(out, start, directive);
    return;
  }
  if (verb == 'q') {
    std::size_t start = out.size();
    std::int64_t r = negative || magnitude > 0x10FFFF ? 0xFFFD : static_cast<std::int64_t>(magnitude);
    if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
    out.push_back('\'');
    appendQuotedRune(out, static_cast<std::int32_t>(r), '\'');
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
    default:
      break;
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

void formatFloat(std::string& out, double f, char verb, const Directive& directive) {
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
                 negative                     ? '-'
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

void formatString(std::string& out, std::string_view s, char verb, const Directive& directive) {
  std::size_t start = out.size();
  if (directive.precision >= 0) {
    std::size_t keep = 0;
    for (int n = 0; keep < s.size() && n < directive.precision; ++n) keep += decodeRune(s, keep).second;
    s = s.substr(0, keep);
  }
  if (verb == 'q') {
    appendQuoted(out, s, directive.sharp);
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

void formatArg(std::string& out, const Value& v, char verb, const Directive& directive);

void badVerb(std::string& out, const Value& v, char verb) {
  out.append("%!");
  out.push_back(verb);
  out.push_back('(');
  if (v.IsNil()) {
    out.append("<nil>");
  } else {
    out.append(v.TypeName());
    out.push_back('=');
    AppendValue(out, v);
  }
  out.push_back(')');
}

void formatArg(std::string& out, const Value& v, char verb, const Directive& directive) {
  using Kind = Value::Kind;
  std::string_view ints = "vdbcoOqxXU";
  std::string_view floats = "veEfFgG";
  std::string_view strings = "vsqxX";
  switch (v.GetKind()) {
    case Kind::Nil:
      if (verb != 'v') return badVerb(out, v, verb);
      formatString(out, "<nil>", 's', Directive{.minus = directive.minus, .width = directive.width});
      return;
    case Kind::Bool:
      if (verb != 'v' && verb != 't') return badVerb(out, v, verb);
      formatString(out, v.Bool() ? "true" : "false", 's', Directive{.minus = directive.minus, .width = directive.width});
      return;
    case Kind::Int:
    case Kind::Uint: {
      if (ints.find(verb) == std::string_view::npos) return badVerb(out, v, verb);
      bool negative = v.GetKind() == Kind::Int && v.Int() < 0;
      std::uint64_t magnitude = v.GetKind() == Kind::Uint ? v.Uint()
                                : negative                ? 0 - static_cast<std::uint64_t>(v.Int())
                                                          : static_cast<std::uint64_t>(v.Int());
      formatInteger(out, negative, magnitude, verb == 'v' ? 'd' : verb, directive);
      return;
    }
    case Kind::Float:
      if (floats.find(verb) == std::string_view::npos) return badVerb(out, v, verb);
      formatFloat(out, v.Float(), verb, directive);
      return;
    case Kind::String:
      if (strings.find(verb) == std::string_view::npos) return badVerb(out, v, verb);
      formatString(out, v.String(), verb, directive);
      return;
    case Kind::List: {
      out.push_back('[');
      std::size_t n = v.Size();
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(' ');
        formatArg(out, v.At(i), verb, directive);
      }
      out.push_back(']');
      return;
    }
    case Kind::Record: {
      out.push_back('{');
      // Fields in declaration order, as the language prints a struct.
      std::size_t n = v.FieldCount();
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(' ');
        formatArg(out, v.FieldAt(i), verb, directive);
      }
      out.push_back('}');
      return;
    }
  }
}

// Reads a decimal number at format[i]; returns nothing when there are no digits.
std::optional<int> parseNumber(std::string_view format, std::size_t& i) {
  std::size_t start = i;
  int n = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    if (n < 1'000'000) n = n * 10 + (format[i] - '0');
    ++i;
  }
  if (i == start) return std::nullopt;
  return n;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { appendQuoted(out, s, false); }

void AppendValue(std::string& out, const Value& v) { formatArg(out, v, 'v', Directive{}); }

void AppendPrint(std::string& out, std::span<const Value> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool isString = args[i].GetKind() == Value::Kind::String;
    if (i > 0 && !isString && args[i - 1].GetKind() != Value::Kind::String) out.push_back(' ');
    AppendValue(out, args[i]);
  }
}

void AppendPrintln(std::string& out, std::span<const Value> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendValue(out, args[i]);
  }
  out.push_back('\n');
}

void AppendPrintf(std::string& out, std::string_view format, std::span<const Value> args) {
  std::size_t argNum = 0;
  bool reordered = false;
  // "[n]" picks the argument for what follows; a bad index shows as %!v(BADINDEX).
  auto readIndex = [&](std::size_t& i, bool& bad) {
    if (i >= format.size() || format[i] != '[') return;
    reordered = true;
    std::size_t close = format.find(']', i);
    std::size_t k = i + 1;
    std::optional<int> n = close == std::string_view::npos ? std::nullopt : parseNumber(format, k);
    if (!n || k != close || *n < 1 || static_cast<std::size_t>(*n) > args.size()) {
      bad = true;
      i = close == std::string_view::npos ? format.size() : close + 1;
      return;
    }
    argNum = static_cast<std::size_t>(*n) - 1;
    i = close + 1;
  };
  auto intArg = [&](int& into) {
    if (argNum >= args.size()) return false;
    const Value& a = args[argNum++];
    if (a.GetKind() == Value::Kind::Int && a.Int() >= -1'000'000 && a.Int() <= 1'000'000) {
      into = static_cast<int>(a.Int());
      return true;
    }
    if (a.GetKind() == Value::Kind::Uint && a.Uint() <= 1'000'000) {
      into = static_cast<int>(a.Uint());
      return true;
    }
    return false;
  };

  std::size_t i = 0;
  while (i < format.size()) {
    std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;
    Directive directive;
    for (bool flags = true; flags && i < format.size(); ++i) {
      switch (format[i]) {
        case '#':
          directive.sharp = true;
          break;
        case '0':
          directive.zero = true;
          break;
        case '+':
          directive.plus = true;
          break;
        case '-':
          directive.minus = true;
          break;
        case ' ':
          directive.space = true;
          break;
        default:
          flags = false;
          --i;
          break;
      }
    }
    bool badIndex = false;
    readIndex(i, badIndex);
    if (i < format.size() && format[i] == '*') {
      ++i;
      if (!intArg(directive.width)) {
        out.append("%!(BADWIDTH)");
        directive.width = -1;
      } else if (directive.width < 0) {
        directive.minus = true;
        directive.width = -directive.width;
      }
    } else if (std::optional<int> w = parseNumber(format, i)) {
      directive.width = *w;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      readIndex(i, badIndex);
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (!intArg(directive.precision) || directive.precision < 0) {
          out.append("%!(BADPREC)");
          directive.precision = -1;
        }
      } else {
        directive.precision = parseNumber(format, i).value_or(0);
      }
    }
    readIndex(i, badIndex);
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    auto [rune, length] = decodeRune(format, i);
    std::string_view verbText = format.substr(i, length);
    i += length;
    if (rune == '%') {
      out.push_back('%');
      continue;
    }
    char verb = rune > 0 && rune < 0x80 ? static_cast<char>(rune) : '?';
    if (badIndex) {
      out.append("%!");
      out.append(verbText);
      out.append("(BADINDEX)");
      continue;
    }
    if (argNum >= args.size()) {
      out.append("%!");
      out.append(verbText);
      out.append("(MISSING)");
      continue;
    }
    if (verb == '?') {
      out.append("%!");
      out.append(verbText);
      out.push_back('(');
      out.append(args[argNum].TypeName());
      out.push_back('=');
      AppendValue(out, args[argNum++]);
      out.push_back(')');
      continue;
    }
    formatArg(out, args[argNum++], verb, directive);
  }
  if (!reordered && argNum < args.size()) {
    out.append("%!(EXTRA ");
    for (std::size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out.append(", ");
      if (args[k].IsNil()) {
        out.append("<nil>");
        continue;
      }
      out.append(args[k].TypeName());
      out.push_back('=');
      AppendValue(out, args[k]);
    }
    out.push_back(')');
  }
}

}  // namespace pw::tmpl::detail
