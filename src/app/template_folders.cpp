#include "app/template_folders.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "support/dotenv.hpp"
#include "support/durable_file.hpp"

namespace pw::app {
namespace {

// The paths of the "*.html" entries of `folder` by their names; none when it does not exist.
Result<std::map<std::string, std::string>> htmlFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return files;
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".html")) files.emplace(name, folder + "/" + name);
  }
  if (ec) return Error{"template: open " + folder + ": " + ec.message()};
  return files;
}

}  // namespace

Result<tmpl::TemplateSet> ParseTemplates(const std::string& overrides, const std::string& shipped) {
  if (overrides.empty()) return tmpl::TemplateSet::ParseGlob(shipped + "/*.html");
  Result<std::map<std::string, std::string>> files = htmlFiles(shipped);
  if (!files) return files.error();
  Result<std::map<std::string, std::string>> own = htmlFiles(overrides);
  if (!own) return own.error();
  for (auto& [name, path] : *own) (*files)[name] = std::move(path);
  if (files->empty()) return Error{"template: no *.html in " + shipped + " nor in " + overrides};
  // In byte order of names, as the shipped folder alone is read: a name defined in two files is
  // the later file's.
  tmpl::TemplateSet set;
  for (const auto& [name, path] : *files) {
    Result<std::string> text = files::ReadWhole(path);
    if (!text) return Error{"template: " + text.error().text};
    if (Result<void> added = set.AddFile(name, *text); !added) {
      // The operator's file is named by its whole path, so that the file to mend is plain: the
      // same name may be the shipped one's.
      if (!path.starts_with(overrides + "/")) return added.error();
      std::string why = added.error().text;
      std::string named = "template: " + name + ":";
      if (why.starts_with(named)) return Error{"template: " + path + ":" + why.substr(named.size())};
      return Error{path + ": " + why};
    }
  }
  return set;
}

std::string OverridesAtStart() {
  // As .env fills in: a variable present in the environment, even empty, keeps its value.
  if (const char* folder = std::getenv("TEMPLATES_OVERRIDE_DIR")) return folder;
  Result<dotenv::Assignments> dotEnv = dotenv::ReadFile(".env");
  if (!dotEnv) return {};
  for (const auto& [name, value] : *dotEnv) {
    if (name == "TEMPLATES_OVERRIDE_DIR") return value;
  }
  return {};
}

}  // namespace pw::app
