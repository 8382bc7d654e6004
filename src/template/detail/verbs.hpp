// One operand under one printf verb: integers, floats and strings with the flags, width and
// precision of a directive. Choosing the verb for a value is the caller's part.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pw::tmpl::detail {

struct Directive {
  bool sharp = false;
  bool zero = false;
  bool plus = false;
  bool minus = false;
  bool space = false;
  int width = -1;
  int precision = -1;
};

// Verbs d b o O x X c q U, with the sign given apart from the magnitude.
void FormatInteger(std::string& out, bool negative, std::uint64_t magnitude, char verb, const Directive& directive);

// Verbs v e E f F g G.
void FormatFloat(std::string& out, double f, char verb, const Directive& directive);

// Verbs s q x X, and v for strings.
void FormatString(std::string& out, std::string_view s, char verb, const Directive& directive);

}  // namespace pw::tmpl::detail
