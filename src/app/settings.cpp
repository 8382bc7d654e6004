#include "app/settings.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "support/log.hpp"

namespace pw::app {
namespace {

std::optional<std::string> present(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

void optional(const char* name, std::string& setting) {
  if (auto value = present(name)) setting = *value;
}

void required(const char* name, std::string& setting) {
  auto value = present(name);
  if (!value) {
    log::Fatal(std::string("La variable d'environnement '") + name +
               "' n'est pas renseign\xC3\xA9" "e, consultez le fichier 'env.example'");
  }
  setting = *value;
}

}  // namespace

Settings ReadSettings() {
  Settings s;
  optional("APP_NAME", s.appName);
  optional("SALESFORCE_URL", s.sfURL);
  required("TEAMS_URL_NOTIF", s.teamsURLNotif);
  required("SALESFORCE_CLIENT_ID", s.sfClientID);
  required("SALESFORCE_USER", s.sfUser);
  required("SALESFORCE_PWD", s.sfPassword);
  required("SALESFORCE_SECURITY_TOKEN", s.sfSecurityToken);
  optional("TEAMS_NOTIF_FORMAT", s.teamsNotifFormat);
  if (s.teamsNotifFormat != "connector" && s.teamsNotifFormat != "workflows") {
    log::Fatal(std::string("La variable d'environnement 'TEAMS_NOTIF_FORMAT' doit valoir 'connector' ou "
                           "'workflows', consultez le fichier 'env.example'"));
  }
  return s;
}

}  // namespace pw::app
