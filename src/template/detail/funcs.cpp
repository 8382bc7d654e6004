#include "template/detail/funcs.hpp"

#include <string>

#include "support/html_escape.hpp"
#include "support/percent_encoding.hpp"
#include "template/detail/format.hpp"

namespace pw::tmpl::detail {
namespace {

struct Named {
  std::string_view name;
  Func func;
};

// Both lookups below scan this table. A function without an entry cannot be found by name and
// shows as "?" in errors.
constexpr Named kFunctions[] = {
    {"and", Func::And},     {"eq", Func::Eq},         {"ge", Func::Ge},           {"gt", Func::Gt},
    {"html", Func::Html},   {"index", Func::Index},   {"le", Func::Le},           {"len", Func::Len},
    {"lt", Func::Lt},       {"ne", Func::Ne},         {"not", Func::Not},         {"or", Func::Or},
    {"print", Func::Print}, {"printf", Func::Printf}, {"println", Func::Println}, {"urlquery", Func::Urlquery},
};

using Kind = Value::Kind;

// Gives for instance "wrong number of args for eq: want at least 1 got 0"; atLeast marks functions
// without a fixed count.
Error wrongArgCount(Func f, std::size_t want, std::size_t got, bool atLeast) {
  return Error{"wrong number of args for " + std::string(FunctionName(f)) + ": want " + (atLeast ? "at least " : "") +
               std::to_string(want) + " got " + std::to_string(got)};
}

Error callFailed(Func f, std::string_view why) {
  return Error{"error calling " + std::string(FunctionName(f)) + ": " + std::string(why)};
}

// Comparison classes: any two integers compare by value whatever their signedness, but an
// integer never compares with a float, as in the language.
enum class Class { Nil, Bool, Integer, Float, String, Other };

// Lists and records fall into Other, which neither equality nor ordering accepts.
Class classOf(const Value& v) {
  switch (v.GetKind()) {
    case Kind::Nil: return Class::Nil;
    case Kind::Bool: return Class::Bool;
    case Kind::Int:
    case Kind::Uint: return Class::Integer;
    case Kind::Float: return Class::Float;
    case Kind::String: return Class::String;
    default: return Class::Other;
  }
}

// -1, 0 or 1 for two integers of either signedness.
int compareIntegers(const Value& a, const Value& b) {
  // Signs are settled before any cast, because -1 as an unsigned number would be 2^64 - 1 and rank
  // above every other integer.
  bool aNegative = a.GetKind() == Kind::Int && a.Int() < 0;
  bool bNegative = b.GetKind() == Kind::Int && b.Int() < 0;
  if (aNegative != bNegative) return aNegative ? -1 : 1;
  // Equal signs mean both are negative here, so both are signed and can be compared directly.
  if (aNegative) return a.Int() < b.Int() ? -1 : a.Int() > b.Int() ? 1 : 0;
  std::uint64_t x = a.GetKind() == Kind::Uint ? a.Uint() : static_cast<std::uint64_t>(a.Int());
  std::uint64_t y = b.GetKind() == Kind::Uint ? b.Uint() : static_cast<std::uint64_t>(b.Int());
  return x < y ? -1 : x > y ? 1 : 0;
}

// Needs just operator<. When neither side is less the result is 0, which a NaN would also get;
// equal and compare therefore test floats with the built-in operators before they could come here.
template <class T>
int order(const T& x, const T& y) {
  return x < y ? -1 : y < x ? 1 : 0;
}

// Both values of the same comparable class; returns the order, or an error text.
Result<int> compareSameClass(const Value& a, const Value& b) {
  // Looks at the class of a alone, so callers must have checked that b has the same one. Among
  // booleans false sorts before true.
  switch (classOf(a)) {
    case Class::Bool: return order(a.Bool(), b.Bool());
    case Class::Integer: return compareIntegers(a, b);
    case Class::Float: return order(a.Float(), b.Float());
    case Class::String: return order(a.String(), b.String());
    default: return Error{"invalid type for comparison"};
  }
}

// Tells whether two values are equal, or why they cannot be compared. The order of checks matters:
// a list or record is refused even against nil, nil against anything else is plainly false, and
// only then do differing classes become an error. So 1 against nil is false, but 1 against 1.0 is
// an error.
Result<bool> equal(const Value& a, const Value& b) {
  Class ca = classOf(a);
  Class cb = classOf(b);
  if (ca == Class::Other) return Error{"non-comparable type " + std::string(a.TypeName())};
  if (cb == Class::Other) return Error{"non-comparable type " + std::string(b.TypeName())};
  if (ca == Class::Nil || cb == Class::Nil) return ca == cb;
  if (ca != cb) return Error{"incompatible types for comparison"};
  if (ca == Class::Float) return a.Float() == b.Float();  // NaN is equal to nothing
  if (ca == Class::String) return a.String() == b.String();
  // Booleans and integers are what remains at this point.
  Result<int> c = compareSameClass(a, b);
  if (!c) return c.error();
  return *c == 0;
}

// Orders integers, floats and strings. Booleans and nil are refused as invalid, while two
// orderable values of different classes, such as 1 and "a", are called incompatible.
Result<int> ordered(const Value& a, const Value& b) {
  Class ca = classOf(a);
  Class cb = classOf(b);
  auto orderable = [](Class c) { return c == Class::Integer || c == Class::Float || c == Class::String; };
  if (!orderable(ca) || !orderable(cb)) return Error{"invalid type for comparison"};
  if (ca != cb) return Error{"incompatible types for comparison"};
  return compareSameClass(a, b);
}

// Eq accepts several candidates and the other comparisons exactly two arguments. The helpers
// return bare reasons, and the "error calling NAME" prefix is added here.
Result<Value> compare(Func f, std::span<const Value> args) {
  if (f == Func::Eq) {
    if (args.empty()) return wrongArgCount(f, 1, 0, true);
    if (args.size() == 1) return callFailed(f, "missing argument for comparison");
    // True when the first argument equals any later one, stopping at the first match. A mismatch
    // in class beyond that point goes unnoticed: eq 1 1 "a" is true, while eq 1 "a" 1 fails.
    for (std::size_t i = 1; i < args.size(); ++i) {
      Result<bool> same = equal(args[0], args[i]);
      if (!same) return callFailed(f, same.error().text);
      if (*same) return Value(true);
    }
    return Value(false);
  }
  if (args.size() != 2) return wrongArgCount(f, 2, args.size(), false);
  if (f == Func::Ne) {
    Result<bool> same = equal(args[0], args[1]);
    if (!same) return callFailed(f, same.error().text);
    return Value(!*same);
  }
  // Floats are compared directly so that a NaN makes all four tests false. Through the three-way
  // result it would count as 0, and le and ge would be true.
  if (classOf(args[0]) == Class::Float && classOf(args[1]) == Class::Float) {
    double x = args[0].Float();
    double y = args[1].Float();
    switch (f) {
      case Func::Lt: return Value(x < y);
      case Func::Le: return Value(x <= y);
      case Func::Gt: return Value(x > y);
      default: return Value(x >= y);
    }
  }
  Result<int> c = ordered(args[0], args[1]);
  if (!c) return callFailed(f, c.error().text);
  switch (f) {
    case Func::Lt: return Value(*c < 0);
    case Func::Le: return Value(*c <= 0);
    case Func::Gt: return Value(*c > 0);
    default: return Value(*c >= 0);
  }
}

// A string's length is in bytes, so "é" in UTF-8 counts 2. Nil has no length and gives an error.
Result<Value> length(std::span<const Value> args) {
  if (args.size() != 1) return wrongArgCount(Func::Len, 1, args.size(), false);
  const Value& v = args[0];
  if (v.GetKind() == Kind::String) return Value(static_cast<std::int64_t>(v.String().size()));
  if (v.GetKind() == Kind::List) return Value(static_cast<std::int64_t>(v.Size()));
  return callFailed(Func::Len, "len of type " + std::string(v.TypeName()));
}

// Applies the indexes from left to right: index x 1 2 is element 2 of element 1 of x. Without any
// index it returns x itself.
Result<Value> index(std::span<const Value> args) {
  if (args.empty()) return wrongArgCount(Func::Index, 1, 0, true);
  Value item = args[0];
  for (std::size_t k = 1; k < args.size(); ++k) {
    const Value& i = args[k];
    Kind kind = item.GetKind();
    // Checked apart from the other kinds to give nil its own message; it also catches a nil
    // reached halfway through the indexes.
    if (kind == Kind::Nil) return callFailed(Func::Index, "index of untyped nil");
    if (kind != Kind::List && kind != Kind::String) {
      return callFailed(Func::Index, "can't index item of type " + std::string(item.TypeName()));
    }
    if (i.GetKind() != Kind::Int && i.GetKind() != Kind::Uint) {
      return callFailed(Func::Index, "cannot index slice/array with type " + std::string(i.TypeName()));
    }
    std::size_t size = kind == Kind::List ? item.Size() : item.String().size();
    bool negative = i.GetKind() == Kind::Int && i.Int() < 0;
    std::uint64_t at = i.GetKind() == Kind::Uint ? i.Uint() : static_cast<std::uint64_t>(i.Int());
    // The sign is tested separately since the cast above has already turned a negative index into
    // a huge number. The message shows the index as it was given, -1 and not 18446744073709551615.
    if (negative || at >= size) {
      std::string shown = negative ? std::to_string(i.Int()) : std::to_string(at);
      return callFailed(Func::Index, "index out of range: " + shown);
    }
    if (kind == Kind::List) {
      item = item.At(static_cast<std::size_t>(at));
    } else {
      // Indexing a string gives the number of the byte, 98 for index "abc" 1. The unsigned cast
      // keeps bytes from 0x80 up from turning negative where char is signed.
      item = Value(static_cast<std::uint8_t>(item.String()[static_cast<std::size_t>(at)]));
    }
  }
  return item;
}

// The text html and urlquery work on: a lone string as is, anything else as print shows it.
std::string argumentText(std::span<const Value> args) {
  if (args.size() == 1 && args[0].GetKind() == Kind::String) return std::string(args[0].String());
  std::string s;
  AppendPrint(s, args);
  return s;
}

// Form encoding of a query value: letters, digits and "-_.~" stay, space becomes '+'.
}  // namespace

// Names match exactly, including case; an unknown one gives nothing and leaves the error to the
// caller.
std::optional<Func> FindFunction(std::string_view name) {
  for (const Named& n : kFunctions) {
    if (n.name == name) return n.func;
  }
  return std::nullopt;
}

// The view points at a string literal, so it stays valid for the whole run.
std::string_view FunctionName(Func f) {
  for (const Named& n : kFunctions) {
    if (n.func == f) return n.name;
  }
  return "?";
}

Result<Value> CallFunction(Func f, std::span<const Value> args) {
  switch (f) {
    case Func::Eq:
    case Func::Ne:
    case Func::Lt:
    case Func::Le:
    case Func::Gt:
    case Func::Ge: return compare(f, args);
    case Func::Not:
      if (args.size() != 1) return wrongArgCount(f, 1, args.size(), false);
      return Value(!args[0].Truthy());
    case Func::Len: return length(args);
    case Func::Index: return index(args);
    case Func::Print: {
      std::string s;
      AppendPrint(s, args);
      return Value(std::move(s));
    }
    case Func::Println: {
      std::string s;
      AppendPrintln(s, args);
      return Value(std::move(s));
    }
    case Func::Printf: {
      if (args.empty()) return wrongArgCount(f, 1, 0, true);
      if (args[0].GetKind() != Kind::String) {
        return Error{"wrong type for value; expected string; got " + std::string(args[0].TypeName())};
      }
      std::string s;
      AppendPrintf(s, args[0].String(), args.subspan(1));
      return Value(std::move(s));
    }
    case Func::Html: return Value(html::EscapedHTML(argumentText(args), html::Nul::Replace));
    case Func::Urlquery: return Value(url::FormEncode(argumentText(args)));
    case Func::And:
    case Func::Or: {
      // The executor stops evaluating at the deciding argument; this is the same rule on values.
      if (args.empty()) return wrongArgCount(f, 1, 0, true);
      bool stopWhen = f == Func::Or;
      for (const Value& a : args) {
        if (a.Truthy() == stopWhen) return a;
      }
      return args.back();
    }
  }
  return Error{"unknown function"};
}

}  // namespace pw::tmpl::detail
