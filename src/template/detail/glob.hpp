// Finding and reading template files: the paths a "dir/*.ext" pattern names, and a file's
// text with the system's reason when it cannot be read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace pw::tmpl::detail {

// Whether `name` matches a shell pattern of *, ? and [...] classes (a '\' quotes the next byte).
bool GlobMatch(std::string_view pattern, std::string_view name);

// Regular files directly in the pattern's directory whose names match its last segment, as
// "dir/name" in byte order of names. An unreadable or missing directory matches nothing.
Result<std::vector<std::string>> MatchingFiles(std::string_view pattern);

// The whole file, or "open PATH: permission denied" (the system's reason, as the language words it).
Result<std::string> ReadFile(const std::string& path);

}  // namespace pw::tmpl::detail
