// The page's templates: the shipped folder's, each replaced by the operator's file of the same
// name when the operator's folder (TEMPLATES_OVERRIDE_DIR) holds one.
#pragma once

#include <string>

#include "support/result.hpp"
#include "template/template.hpp"

namespace pw::app {

inline constexpr char kShippedTemplates[] = "templates";

// Parses every "*.html" of `shipped` and of `overrides`, in byte order of names; where both hold
// a name, the file of `overrides` is parsed and the shipped one is not. An empty `overrides`, or
// a folder that does not exist (the operator has overridden nothing yet), adds none. The error
// names the file.
Result<tmpl::TemplateSet> ParseTemplates(const std::string& overrides, const std::string& shipped = kShippedTemplates);

// TEMPLATES_OVERRIDE_DIR as the start reads it, which is before .env fills in the environment:
// the environment's, or else the one that .env gives; empty when neither does.
std::string OverridesAtStart();

}  // namespace pw::app
