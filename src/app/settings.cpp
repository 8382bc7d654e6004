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
  optional("NOTICE_SPOOL_DIR", s.noticeSpoolDir);
  if (auto base = present("NOTICE_RETRY_BASE_MS")) {
    char* end = nullptr;
    long long ms = std::strtoll(base->c_str(), &end, 10);
    if (*end != '\0' || ms < 1 || ms > 30000) {
      log::Fatal(std::string("La variable d'environnement 'NOTICE_RETRY_BASE_MS' doit \xC3\xAAtre un nombre de "
                             "millisecondes entre 1 et 30000"));
    }
    s.noticeRetryBase = std::chrono::milliseconds(ms);
  }
  return s;
}

}  // namespace pw::app
