// Turns values into text the way the language's print, println and printf do:
// "%v" forms, and printf directives with their arguments (each verb's output is in verbs.hpp).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "template/detail/value.hpp"

namespace pw::tmpl::detail {

// The "%v" form: strings as is, true/false, 1e+06, [a b c], {field field}, nil as <nil>.
void AppendValue(std::string& out, const Value& v);

// print: operands side by side, with a space between two operands when neither is a string.
void AppendPrint(std::string& out, std::span<const Value> args);

// println: operands separated by spaces, then a line feed.
void AppendPrintln(std::string& out, std::span<const Value> args);

// printf: verbs v s d q t c U x X o O b e E f F g G and %%, flags "#0+- ", width and
// precision (also as *), argument indexes [n]. Mistakes show inline: %!d(string=hi), %!s(MISSING).
void AppendPrintf(std::string& out, std::string_view format, std::span<const Value> args);

}  // namespace pw::tmpl::detail
