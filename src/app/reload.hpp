// SIGHUP: the templates (the operator's folder too), LINK_SECRET, TRUSTED_PROXIES,
// CONTENT_SECURITY_POLICY and the limits are read again from where the settings came from at
// start, and replace the running ones only when all of them are valid. The settings that only a
// restart applies are named when they have changed.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "page/index_handler.hpp"
#include "support/result.hpp"
#include "web/client_address.hpp"

namespace pw::app {

// Where the settings come from, as a reload reads them again: the process environment as the
// process began, the file that ENV_FILE names (systemd's EnvironmentFile=, which the process
// environment already holds at start) read anew with its keys in the place of those it gave,
// and then .env for the variables still absent, as at start.
class SettingsSources {
 public:
  // Taken at start, before .env fills in the process environment.
  static SettingsSources AtStart();

  // The settings as the files hold them now; an error when ENV_FILE's file cannot be read or
  // parsed. A missing .env is none.
  Result<Lookup> Read() const;

  // The variables of kRestartSettings whose value in `now` differs from the start's, in that
  // list's order. A variable set to the empty string counts as absent, as everywhere.
  std::vector<std::string> ChangedSinceStart(const Lookup& now) const;

 private:
  Result<std::map<std::string, std::string>> values() const;

  std::map<std::string, std::string> environment_;
  std::map<std::string, std::string> atStart_;  // values() when the process began
  std::string envFile_;
  std::set<std::string> envFileKeys_;  // the keys that ENV_FILE's file gave at start
};

// Reads the sources and the templates again; when all are valid, the page serves with them from
// its next request on and the trusted proxies are given, otherwise one [ERROR] line says why
// and the running set stays (none is given). Settings changed that take a restart are named in
// one [WARN] line, by name alone.
std::optional<web::TrustedProxies> Reload(const SettingsSources& sources, page::IndexHandler& page);

}  // namespace pw::app
