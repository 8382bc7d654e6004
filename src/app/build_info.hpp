// What this binary was built from: the project version and, when known, the git commit.
#pragma once

#include <string_view>

namespace pw::app {

// "1.0.0", from the project's CMake version.
std::string_view Version();
// The short commit hash the build was configured at; empty outside a git checkout.
std::string_view Commit();

}  // namespace pw::app
