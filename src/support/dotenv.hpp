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

// Reads `path` whole and parses it, and only then sets each key in the process
// environment unless a variable of that name is already present (even empty).
// An unreadable, missing or invalid file sets nothing and gives an error.
Result<void> Load(const std::string& path);

}  // namespace pw::dotenv
