// Our engine for the double-brace template language with named templates ({{define}},
// {{template}}, {{block}}): parse a directory of pages once, then render them from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/result.hpp"
#include "template/detail/template_map.hpp"
#include "template/detail/value.hpp"

namespace pw::tmpl {

// A set of named templates. Parsed templates are immutable and shared, so copies are cheap
// and a const set may be executed from many threads at once.
class TemplateSet {
 public:
  TemplateSet();

  // Parses every regular file directly in the pattern's directory whose name matches the
  // pattern's last segment (e.g. "templates/*.html"), in byte order of names. A name defined
  // again in a later file replaces the earlier definition.
  static Result<TemplateSet> ParseGlob(std::string_view pattern);

  // Parses one file's text as if read from a file of that name: its text outside {{define}}s
  // becomes the template named after the file's base name, each define a template of its own.
  // Nothing is added when the text does not parse.
  Result<void> AddFile(std::string_view fileName, std::string_view text);

  bool Has(std::string_view name) const;

  // Appends the named template's output for `data` to `out`. On failure `out` holds whatever
  // was written before the error.
  Result<void> Execute(std::string_view name, const Value& data, std::string& out, Escape mode) const;

 private:
  detail::TemplateMap templates_;
};

}  // namespace pw::tmpl
