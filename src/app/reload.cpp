#include "app/reload.hpp"

#include <memory>
#include <utility>

#include "app/page_context.hpp"
#include "app/template_folders.hpp"
#include "support/dotenv.hpp"
#include "support/log.hpp"

extern char** environ;  // NOLINT: the process environment, as POSIX declares it

namespace pw::app {
namespace {

std::optional<web::TrustedProxies> refused(const std::string& why) {
  log::Error("[ERROR] reload refused, the running templates and settings stay:", why);
  return std::nullopt;
}

}  // namespace

SettingsSources SettingsSources::AtStart() {
  SettingsSources sources;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    sources.environment_.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  if (auto file = FromEnvironment("ENV_FILE")) {
    sources.envFile_ = *file;
    if (auto assignments = dotenv::ReadFile(*file)) {
      for (const auto& [name, value] : *assignments) sources.envFileKeys_.insert(name);
    }
  }
  if (auto values = sources.values()) sources.atStart_ = std::move(*values);
  return sources;
}

Result<std::map<std::string, std::string>> SettingsSources::values() const {
  std::map<std::string, std::string> values = environment_;
  if (!envFile_.empty()) {
    auto file = dotenv::ReadFile(envFile_);
    if (!file) return Error{"ENV_FILE: " + file.error().text};
    for (const std::string& gone : envFileKeys_) values.erase(gone);
    for (auto& [name, value] : *file) values[name] = std::move(value);
  }
  // As at start, .env gives only the variables that are not present at all.
  if (auto dotEnv = dotenv::ReadFile(".env")) {
    (void)dotenv::FillAbsent(
        *dotEnv, [&](const std::string& name) { return values.count(name) != 0; },
        [&](const std::string& name, std::string value) -> Result<void> {
          values.emplace(name, std::move(value));
          return {};
        });
  }
  return values;
}

Result<Lookup> SettingsSources::Read() const {
  Result<std::map<std::string, std::string>> read = values();
  if (!read) return read.error();
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(*read));
  return Lookup([shared](const char* name) -> std::optional<std::string> {
    auto found = shared->find(name);
    if (found == shared->end() || found->second.empty()) return std::nullopt;
    return found->second;
  });
}

std::vector<std::string> SettingsSources::ChangedSinceStart(const Lookup& now) const {
  std::vector<std::string> changed;
  for (const char* name : kRestartSettings) {
    auto found = atStart_.find(name);
    std::optional<std::string> before;
    if (found != atStart_.end() && !found->second.empty()) before = found->second;
    if (now(name) != before) changed.emplace_back(name);
  }
  return changed;
}

std::optional<web::TrustedProxies> Reload(const SettingsSources& sources, page::IndexHandler& page) {
  log::Println("[INFO] reload requested by SIGHUP");
  Result<Lookup> lookup = sources.Read();
  if (!lookup) return refused(lookup.error().text);
  Result<tmpl::TemplateSet> templates = ParseTemplates((*lookup)("TEMPLATES_OVERRIDE_DIR").value_or(""));
  if (!templates) return refused(templates.error().text);
  if (!templates->Has("base")) return refused("the templates define no \"base\"");
  Result<Reloadable> settings = ParseReloadable(*lookup);
  if (!settings) return refused(settings.error().text);

  std::shared_ptr<const page::PageContext> running = page.Current();
  // Customers hold signed links, and bare ids would open pages again: only a restart turns
  // signing off.
  if (running->signer && !settings->linkSigner) {
    return refused("LINK_SECRET is no longer set; turning signed links off needs a restart");
  }
  // The same owners and the same guards: every count goes on under the new limits.
  page.Reload(MakePageContext(running->appName, running->calendar, std::move(*templates), *settings,
                              PageOwners{running->session, running->notifier, running->choices, running->guards}));
  log::Println("[INFO] reloaded: templates, LINK_SECRET, TRUSTED_PROXIES, CONTENT_SECURITY_POLICY and limits");
  // Named, never shown: some are secrets.
  if (std::vector<std::string> changed = sources.ChangedSinceStart(*lookup); !changed.empty()) {
    std::string names;
    for (const std::string& name : changed) names += (names.empty() ? "" : ", ") + name;
    log::Warn(
        "[WARN] reload: changed settings that only a restart applies, still running with their values at "
        "start:",
        names + "; restart the service to apply them (systemctl restart patchwindow)");
  }
  return std::move(settings->trustedProxies);
}

}  // namespace pw::app
