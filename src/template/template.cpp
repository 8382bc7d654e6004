#include "template/template.hpp"

#include "template/detail/exec.hpp"
#include "template/detail/glob.hpp"
#include "template/detail/parse.hpp"

namespace pw::tmpl {

TemplateSet::TemplateSet() = default;

Result<TemplateSet> TemplateSet::ParseGlob(std::string_view pattern) {
  Result<std::vector<std::string>> paths = detail::MatchingFiles(pattern);
  if (!paths) return paths.error();
  if (paths->empty()) return Error{"template: pattern matches no files: `" + std::string(pattern) + "`"};
  TemplateSet set;
  for (const std::string& path : *paths) {
    Result<std::string> text = detail::ReadFile(path);
    if (!text) return text.error();
    std::size_t slash = path.rfind('/');
    std::string_view baseName =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (Result<void> added = set.AddFile(baseName, *text); !added) return added.error();
  }
  return set;
}

Result<void> TemplateSet::AddFile(std::string_view fileName, std::string_view text) {
  std::size_t slash = fileName.rfind('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  auto parsed = detail::ParseFile(fileName, text);
  if (!parsed) return parsed.error();
  for (std::shared_ptr<const detail::Template>& t : *parsed) {
    auto it = templates_.find(t->name);
    if (it == templates_.end()) {
      templates_.emplace(t->name, std::move(t));
    } else if (!t->empty) {
      // A definition of only white space and comments leaves an earlier one in place.
      it->second = std::move(t);
    }
  }
  return {};
}

bool TemplateSet::Has(std::string_view name) const { return templates_.find(name) != templates_.end(); }

Result<void> TemplateSet::Execute(std::string_view name, const Value& data, std::string& out, Escape mode) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) {
    return Error{"template: no template \"" + std::string(name) + "\" associated with template set"};
  }
  return detail::Execute(templates_, *it->second, data, out, mode);
}

}  // namespace pw::tmpl
