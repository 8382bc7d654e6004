#include "app/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "page/link_signature.hpp"
#include "support/listen_address.hpp"
#include "support/log.hpp"
#include "web/client_address.hpp"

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
               "' n'est pas renseign\xC3\xA9"
               "e, consultez le fichier 'env.example'");
  }
  setting = *value;
}

[[noreturn]] void wrongForm(const char* name, std::string_view form) {
  log::Fatal(std::string("La variable d'environnement '") + name + "' doit " + std::string(form) +
             ", consultez le fichier 'env.example'");
}

// "51.0", "68.0": digits, a dot and digits.
bool apiVersionForm(std::string_view v) {
  auto dot = v.find('.');
  auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dot != std::string_view::npos && digits(v.substr(0, dot)) && digits(v.substr(dot + 1));
}

// The secrets themselves never reach the message.
void linkSecret(std::string& setting) {
  if (!page::LinkSigner::FromSetting(setting)) {
    wrongForm("LINK_SECRET",
              "contenir un ou plusieurs secrets d'au moins 32 octets, s\xC3\xA9par\xC3\xA9s par des espaces");
  }
}

void publicURL(std::string& setting) {
  while (setting.ends_with('/')) setting.pop_back();
}

void readAdditions(Settings& s) {
  if (auto value = present("LINK_SECRET")) {
    s.linkSecret = *value;
    linkSecret(s.linkSecret);
  }
  optional("PUBLIC_URL", s.publicURL);
  publicURL(s.publicURL);
  if (auto value = present("FAILED_LOOKUP_LIMIT")) {
    unsigned limit = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), limit);
    if (ec != std::errc() || end != value->data() + value->size() || limit > 1'000'000) {
      wrongForm("FAILED_LOOKUP_LIMIT", "\xC3\xAAtre un nombre entier de 0 \xC3\xA0 1000000 (0 : pas de limite)");
    }
    s.failedLookupLimit = limit;
  }
  optional("TRUSTED_PROXIES", s.trustedProxies);
  if (auto proxies = web::TrustedProxies::Parse(s.trustedProxies); !proxies) {
    wrongForm("TRUSTED_PROXIES",
              "lister des adresses ou des plages CIDR s\xC3\xA9par\xC3\xA9"
              "es par des virgules (" +
                  proxies.error().text + ")");
  }
  optional("CONTENT_SECURITY_POLICY", s.contentSecurityPolicy);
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

LinkSettings ReadLinkSettings() {
  LinkSettings s;
  required("LINK_SECRET", s.linkSecret);
  linkSecret(s.linkSecret);
  required("PUBLIC_URL", s.publicURL);
  publicURL(s.publicURL);
  return s;
}

Settings ReadSettings() {
  Settings s;
  optional("APP_NAME", s.appName);
  optional("SALESFORCE_URL", s.sfURL);
  optional("SALESFORCE_AUTH", s.sfAuth);
  if (s.sfAuth != "soap" && s.sfAuth != "client_credentials" && s.sfAuth != "jwt") {
    wrongForm("SALESFORCE_AUTH", "valoir 'soap', 'client_credentials' ou 'jwt'");
  }
  required("TEAMS_URL_NOTIF", s.teamsURLNotif);
  required("SALESFORCE_CLIENT_ID", s.sfClientID);
  if (s.sfAuth == "soap") {
    required("SALESFORCE_USER", s.sfUser);
    required("SALESFORCE_PWD", s.sfPassword);
    required("SALESFORCE_SECURITY_TOKEN", s.sfSecurityToken);
  } else if (s.sfAuth == "client_credentials") {
    required("SALESFORCE_CLIENT_SECRET", s.sfClientSecret);
  } else {
    required("SALESFORCE_USER", s.sfUser);
    required("SALESFORCE_PRIVATE_KEY_FILE", s.sfPrivateKeyFile);
    optional("SALESFORCE_JWT_AUDIENCE", s.sfJWTAudience);
  }
  optional("SALESFORCE_API_VERSION", s.sfAPIVersion);
  if (!apiVersionForm(s.sfAPIVersion)) wrongForm("SALESFORCE_API_VERSION", "\xC3\xAAtre de la forme '68.0'");
  optional("TEAMS_NOTIF_FORMAT", s.teamsNotifFormat);
  if (s.teamsNotifFormat != "connector" && s.teamsNotifFormat != "workflows") {
    log::Fatal(
        std::string("La variable d'environnement 'TEAMS_NOTIF_FORMAT' doit valoir 'connector' ou "
                    "'workflows', consultez le fichier 'env.example'"));
  }
  optional("NOTICE_SPOOL_DIR", s.noticeSpoolDir);
  if (auto base = present("NOTICE_RETRY_BASE_MS")) {
    char* end = nullptr;
    long long ms = std::strtoll(base->c_str(), &end, 10);
    if (*end != '\0' || ms < 1 || ms > 30000) {
      log::Fatal(
          std::string("La variable d'environnement 'NOTICE_RETRY_BASE_MS' doit \xC3\xAAtre un nombre de "
                      "millisecondes entre 1 et 30000"));
    }
    s.noticeRetryBase = std::chrono::milliseconds(ms);
  }
  readListener(s);
  readAdditions(s);
  return s;
}

}  // namespace pw::app
