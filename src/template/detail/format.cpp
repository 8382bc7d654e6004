/*
 * Appends values as text to the caller's string. All output goes through one recursive routine,
 * formatArg, which picks the text by the value's kind and descends into lists and records with the
 * same verb and directive. The print family reaches it with 'v', a verb that no kind refuses,
 * while printf parses a directive first and then hands over the next argument. A mistake in a
 * format does not stop the run: a note goes into the output and parsing carries on where it can.
 */
#include "template/detail/format.hpp"

#include <cstdint>
#include <optional>

#include "support/utf8.hpp"
#include "template/detail/verbs.hpp"

namespace pw::tmpl::detail {
namespace {

void formatArg(std::string& out, const Value& v, char verb, const Directive& directive);

// Shows a verb that does not fit its value, such as %!d(string=hi). The value is printed again
// through AppendValue, and since 'v' suits every kind this cannot come back here without end.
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
  // Verbs each kind accepts; anything else goes to badVerb. Bool needs no list, as it takes just
  // 'v' and 't'.
  std::string_view ints = "vdbcoOqxXU";
  std::string_view floats = "veEfFgG";
  std::string_view strings = "vsqxX";
  switch (v.GetKind()) {
    case Kind::Nil:
      if (verb != 'v') return badVerb(out, v, verb);
      // Width and the '-' flag are carried over; precision and the other flags are dropped for nil
      // and for booleans.
      FormatString(out, "<nil>", 's', Directive{.minus = directive.minus, .width = directive.width});
      return;
    case Kind::Bool:
      if (verb != 'v' && verb != 't') return badVerb(out, v, verb);
      FormatString(out, v.Bool() ? "true" : "false", 's',
                   Directive{.minus = directive.minus, .width = directive.width});
      return;
    case Kind::Int:
    case Kind::Uint: {
      if (ints.find(verb) == std::string_view::npos) return badVerb(out, v, verb);
      bool negative = v.GetKind() == Kind::Int && v.Int() < 0;
      // The negation is done in unsigned arithmetic because the smallest int64 has no positive
      // counterpart. For -5 the cast gives 2^64 - 5, and 0 minus that wraps round to 5.
      std::uint64_t magnitude = v.GetKind() == Kind::Uint ? v.Uint()
                                : negative                ? 0 - static_cast<std::uint64_t>(v.Int())
                                                          : static_cast<std::uint64_t>(v.Int());
      FormatInteger(out, negative, magnitude, verb == 'v' ? 'd' : verb, directive);
      return;
    }
    case Kind::Float:
      if (floats.find(verb) == std::string_view::npos) return badVerb(out, v, verb);
      FormatFloat(out, v.Float(), verb, directive);
      return;
    case Kind::String:
      if (strings.find(verb) == std::string_view::npos) return badVerb(out, v, verb);
      FormatString(out, v.String(), verb, directive);
      return;
    case Kind::List: {
      // Width, flags and verb apply to each element and not to the bracketed whole. An unfit
      // element is reported in its place, so %d on a list of "a" and 1 gives [%!d(string=a) 1].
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
    // Growth stops once n reaches a million, which keeps it within int, yet the remaining digits
    // are still consumed. "1234567890" yields 1234567.
    if (n < 1'000'000) n = n * 10 + (format[i] - '0');
    ++i;
  }
  if (i == start) return std::nullopt;
  return n;
}

}  // namespace

void AppendValue(std::string& out, const Value& v) { formatArg(out, v, 'v', Directive{}); }

void AppendPrint(std::string& out, std::span<const Value> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool isString = args[i].GetKind() == Value::Kind::String;
    // The operands "a", 1, 2 come out as "a1 2": the first pair contains a string, the second does
    // not.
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

// Each directive is read in a fixed order: flags, [n], width, '.', [n], precision, [n], verb.
// argNum is the next argument to use; widths and precisions given as '*' advance it just as values
// do.
void AppendPrintf(std::string& out, std::string_view format, std::span<const Value> args) {
  std::size_t argNum = 0;
  // Set as soon as a '[' is met, even for a bad index. It turns off the EXTRA note at the end,
  // since arguments may then be skipped on purpose.
  bool reordered = false;
  // "[n]" picks the argument for what follows; a bad index shows as %!v(BADINDEX).
  auto readIndex = [&](std::size_t& i, bool& bad) {
    if (i >= format.size() || format[i] != '[') return;
    reordered = true;
    std::size_t close = format.find(']', i);
    std::size_t k = i + 1;
    std::optional<int> n = close == std::string_view::npos ? std::nullopt : parseNumber(format, k);
    // The index counts from 1 and must fill the brackets, so "[0]", "[1x]" and an index past the
    // last argument are bad. With no ']' at all the rest of the format is swallowed, and the
    // directive ends as NOVERB.
    if (!n || k != close || *n < 1 || static_cast<std::size_t>(*n) > args.size()) {
      bad = true;
      i = close == std::string_view::npos ? format.size() : close + 1;
      return;
    }
    argNum = static_cast<std::size_t>(*n) - 1;
    i = close + 1;
  };
  // Takes the next argument as a width or precision. The argument is used up even when it has the
  // wrong kind or lies beyond a million either way.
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
        case '#': directive.sharp = true; break;
        case '0': directive.zero = true; break;
        case '+': directive.plus = true; break;
        case '-': directive.minus = true; break;
        case ' ': directive.space = true; break;
        default:
          flags = false;
          // Steps back because the loop's own ++i still runs, which leaves i on the first byte
          // that is not a flag.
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
        // A negative '*' width means left alignment: -5 becomes the '-' flag with width 5. A
        // negative precision has no such meaning and is reported below.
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
        // A '.' without digits means precision 0, as in "%.f".
        directive.precision = parseNumber(format, i).value_or(0);
      }
    }
    // This last index picks the value itself. "%[2]*[1]d" with 12 and 5 takes the width 5 from the
    // second argument, then goes back to the first for 12.
    readIndex(i, badIndex);
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    // Decodes a whole character so that a multi-byte verb is echoed intact in the notes below.
    auto [rune, length] = utf8::Decode(format, i);
    std::string_view verbText = format.substr(i, length);
    i += length;
    // Tested ahead of the argument checks because "%%" needs no value, so it prints even when no
    // arguments are left.
    if (rune == '%') {
      out.push_back('%');
      continue;
    }
    // '?' stands for any verb outside ASCII. A literal '?' takes the same path, which is harmless
    // as no kind accepts it.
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
  // Reports leftovers: "%d" with 1 and "x" gives 1%!(EXTRA string=x).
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
