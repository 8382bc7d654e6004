// SIGHUP: the templates, LINK_SECRET, TRUSTED_PROXIES, CONTENT_SECURITY_POLICY and the limits
// are read again from where the settings came from at start, and replace the running ones
// only when all of them are valid.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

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

 private:
  std::map<std::string, std::string> environment_;
  std::string envFile_;
  std::set<std::string> envFileKeys_;  // the keys that ENV_FILE's file gave at start
};

// Reads the sources and the templates again; when all are valid, the page serves with them from
// its next request on and the trusted proxies are given, otherwise one [ERROR] line says why
// and the running set stays (none is given).
std::optional<web::TrustedProxies> Reload(const SettingsSources& sources, page::IndexHandler& page);

}  // namespace pw::app
