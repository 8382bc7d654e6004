// Runs a parsed template against data, writing straight into the caller's buffer. All
// state lives in the call, so any number of executions may share one template set.
#pragma once

#include <string>

#include "support/result.hpp"
#include "template/detail/ast.hpp"
#include "template/detail/template_map.hpp"

namespace pw::tmpl::detail {

// Errors read `template: FILE:LINE:COL: executing "NAME" at <SOURCE>: message`.
Result<void> Execute(const TemplateMap& set, const Template& t, const Value& data, std::string& out, Escape mode);

}  // namespace pw::tmpl::detail
