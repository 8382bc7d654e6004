// The service's .env file: parses its KEY=value statements and fills in the
// process environment variables that are not already set.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace pw::dotenv {

// Each key once, in the order of its first assignment, holding the value of its
// last assignment.
using Assignments = std::vector<std::pair<std::string, std::string>>;

// Parses the whole text. Any syntax error makes the whole text invalid; the
// error text names the line and is meant for tests and the log, not for users.
Result<Assignments> Parse(std::string_view text);

// Reads `path` whole and parses it, and only then sets each key in the process
// environment unless a variable of that name is already present (even empty).
// An unreadable, missing or invalid file sets nothing and gives an error.
Result<void> Load(const std::string& path);

}  // namespace pw::dotenv
