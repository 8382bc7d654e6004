// Parses one template file into its templates: the file's own (named after the file)
// followed by every {{define}} and {{block}} in it, in the order they appear.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "template/detail/ast.hpp"

namespace pw::tmpl::detail {

// Errors read "template: FILE:LINE: message".
Result<std::vector<std::shared_ptr<const Template>>> ParseFile(std::string_view fileName, std::string_view text);

}  // namespace pw::tmpl::detail
