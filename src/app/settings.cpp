#include "app/settings.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "support/listen_address.hpp"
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

[[noreturn]] void wrongForm(const char* name, std::string_view form) {
  log::Fatal(std::string("La variable d'environnement '") + name + "' doit " + std::string(form) +
             ", consultez le fichier 'env.example'");
}

// Read last: the listener's settings, each checked for its form.
void readListener(Settings& s) {
  if (auto port = present("PORT")) {
    auto number = net::ParsePort(*port);
    if (!number) wrongForm("PORT", "\xC3\xAAtre un num\xC3\xA9ro de port entre 1 et 65535");
    s.appPort = std::to_string(*number);
  }
  optional("LISTEN_ADDRESS", s.listenAddress);
  if (!s.listenAddress.empty() && !net::IsAddressLiteral(s.listenAddress)) {
    wrongForm("LISTEN_ADDRESS", "\xC3\xAAtre une adresse IPv4 ou IPv6, par exemple 127.0.0.1 ou ::1");
  }
  optional("METRICS_ADDRESS", s.metricsAddress);
  if (!s.metricsAddress.empty() && !net::ParseListenAddress(s.metricsAddress)) {
    wrongForm("METRICS_ADDRESS", "\xC3\xAAtre de la forme adresse:port, par exemple 127.0.0.1:9464 ou [::1]:9464");
  }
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
  readListener(s);
  return s;
}

}  // namespace pw::app
