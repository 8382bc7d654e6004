// The service's .env file: parses its KEY=value statements and fills in the
// process environment variables that are not already set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace pw::dotenv {

// The longest value, after expansion, that a file may give: the most that the kernel passes on
// to a program for one variable. References make values grow fast ("A=$A$A" doubles A), and
// a few lines must not fill the memory.
inline constexpr std::size_t kMaxValueLength = 128 << 10;

// Each key once, in the order of its first assignment, holding the value of its
// last assignment.
using Assignments = std::vector<std::pair<std::string, std::string>>;

// Parses the whole text. Any syntax error, or a value longer than kMaxValueLength, makes the
// whole text invalid; the error text names the line and is meant for tests and the log, not
// for users.
Result<Assignments> Parse(std::string_view text);

// Reads `path` whole and parses it; an unreadable, missing or invalid file is an error.
Result<Assignments> ReadFile(const std::string& path);

// The rule of a .env file: a variable already present (even empty) keeps its value, and the
// file gives only the others. `present(name)` says whether one is; `give(name, value)` sets it
// and returns Result<void>, whose first error ends the filling.
template <class Present, class Give>
Result<void> FillAbsent(const Assignments& assignments, Present present, Give give) {
  for (const auto& [name, value] : assignments) {
    if (present(name)) continue;
    if (Result<void> given = give(name, value); !given) return given;
  }
  return {};
}

// Reads `path` whole and parses it, and only then fills the process environment by FillAbsent.
// An unreadable, missing or invalid file sets nothing and gives an error.
Result<void> Load(const std::string& path);

}  // namespace pw::dotenv
