#include "app/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "page/link_signature.hpp"
#include "support/ascii.hpp"
#include "support/listen_address.hpp"
#include "support/log.hpp"
#include "support/url_text.hpp"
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

// `why` says, when it is not empty, why the variable is required.
void required(const char* name, std::string& setting, std::string_view why = {}) {
  auto value = present(name);
  if (!value) {
    log::Fatal(std::string("La variable d'environnement '") + name +
               "' n'est pas renseign\xC3\xA9"
               "e" +
               std::string(why) + ", consultez le fichier 'env.example'");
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

// Whether an API version of apiVersionForm is below `major`.0.
bool beforeVersion(std::string_view v, unsigned long long major) {
  unsigned long long number = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.find('.'), number);
  return ec == std::errc() && number < major;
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

// An integer from `min` to `max`; absent keeps `setting`.
template <class T>
void number(const char* name, T& setting, unsigned long long min, unsigned long long max, std::string_view note = {}) {
  auto value = present(name);
  if (!value) return;
  auto n = ascii::ParseNumber<unsigned long long>(*value);
  if (!n || *n < min || *n > max) {
    wrongForm(name, "\xC3\xAAtre un nombre entier de " + std::to_string(min) + " \xC3\xA0 " + std::to_string(max) +
                        std::string(note));
  }
  setting = static_cast<T>(*n);
}

constexpr std::string_view kZeroIsNoLimit = " (0 : pas de limite)";

void readLimits(page::PageLimits& limits) {
  number("FAILED_LOOKUP_LIMIT", limits.failedLookupsPerMinute, 0, 1'000'000, kZeroIsNoLimit);
  number("PAGE_LIMIT", limits.pagesPerMinute, 0, 1'000'000, kZeroIsNoLimit);
  number("WRITE_LIMIT", limits.writesPerHour, 0, 1'000'000, kZeroIsNoLimit);
  number("SALESFORCE_API_SHARE", limits.apiSharePercent, 1, 100);
  number("SALESFORCE_CALLS_PER_MINUTE", limits.callsPerMinute, 0, 1'000'000, kZeroIsNoLimit);
  std::size_t mebibytes = limits.bodyMemory >> 20;
  number("BODY_MEMORY_LIMIT", mebibytes, 1, 65536, " (en Mio)");
  limits.bodyMemory = mebibytes << 20;
}

// SALESFORCE_AUTH=auto: the mode that the variables present point to.
std::string autoSignIn() {
  if (present("SALESFORCE_PRIVATE_KEY_FILE")) return "jwt";
  if (present("SALESFORCE_CLIENT_SECRET")) return "client_credentials";
  return "soap";
}

// What auto looked for, in the messages about the mode it chose.
std::string autoReason(const Settings& s) {
  if (!s.sfAuthChosen) return {};
  if (s.sfAuth == "jwt") {
    return " (SALESFORCE_AUTH vaut auto : SALESFORCE_PRIVATE_KEY_FILE est renseign\xC3\xA9"
           "e, d'o\xC3\xB9 le mode jwt)";
  }
  if (s.sfAuth == "client_credentials") {
    return " (SALESFORCE_AUTH vaut auto : SALESFORCE_CLIENT_SECRET est renseign\xC3\xA9"
           "e, d'o\xC3\xB9 le mode client_credentials)";
  }
  return " (SALESFORCE_AUTH vaut auto : ni SALESFORCE_PRIVATE_KEY_FILE pour le mode jwt ni SALESFORCE_CLIENT_SECRET "
         "pour le mode client_credentials n'est renseign\xC3\xA9"
         "e, d'o\xC3\xB9 le mode soap)";
}

// The sign-in mode and the variables it requires, then the API version, each checked against the mode.
void readSignIn(Settings& s) {
  optional("SALESFORCE_AUTH", s.sfAuth);
  if (s.sfAuth != "auto" && s.sfAuth != "soap" && s.sfAuth != "client_credentials" && s.sfAuth != "jwt") {
    wrongForm("SALESFORCE_AUTH", "valoir 'auto', 'soap', 'client_credentials' ou 'jwt'");
  }
  if (s.sfAuth == "auto") {
    s.sfAuth = autoSignIn();
    s.sfAuthChosen = true;
  }
  const std::string why = autoReason(s);
  required("TEAMS_URL_NOTIF", s.teamsURLNotif);
  required("SALESFORCE_CLIENT_ID", s.sfClientID);
  if (s.sfAuth == "soap") {
    required("SALESFORCE_USER", s.sfUser, why);
    required("SALESFORCE_PWD", s.sfPassword, why);
    required("SALESFORCE_SECURITY_TOKEN", s.sfSecurityToken, why);
  } else if (s.sfAuth == "client_credentials") {
    required("SALESFORCE_CLIENT_SECRET", s.sfClientSecret, why);
  } else {
    required("SALESFORCE_USER", s.sfUser, why);
    required("SALESFORCE_PRIVATE_KEY_FILE", s.sfPrivateKeyFile, why);
    optional("SALESFORCE_JWT_AUDIENCE", s.sfJWTAudience);
  }
  optional("SALESFORCE_API_VERSION", s.sfAPIVersion);
  if (!apiVersionForm(s.sfAPIVersion)) wrongForm("SALESFORCE_API_VERSION", "\xC3\xAAtre de la forme '68.0'");
  // Salesforce left the SOAP login out of API 65.0 and later.
  if (s.sfAuth == "soap" && !beforeVersion(s.sfAPIVersion, 65)) {
    wrongForm("SALESFORCE_API_VERSION",
              "valoir au plus 64.0 avec le login SOAP, qui n'existe plus \xC3\xA0 partir de la version 65.0 (ou "
              "choisissez SALESFORCE_AUTH=client_credentials ou jwt)" +
                  why);
  }
  // Salesforce takes client credentials only on the org's own domain.
  if (auto host = url::Host(s.sfURL);
      s.sfAuth == "client_credentials" && host && (*host == "login.salesforce.com" || *host == "test.salesforce.com")) {
    wrongForm("SALESFORCE_URL",
              "\xC3\xAAtre l'adresse My Domain de l'organisation avec client_credentials, de la forme "
              "https://MYDOMAIN.my.salesforce.com (Salesforce refuse ce mode sur login.salesforce.com et "
              "test.salesforce.com)" +
                  why);
  }
}

void readAdditions(Settings& s) {
  if (auto value = present("LINK_SECRET")) {
    s.linkSecret = *value;
    linkSecret(s.linkSecret);
  }
  optional("PUBLIC_URL", s.publicURL);
  publicURL(s.publicURL);
  readLimits(s.pageLimits);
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
  number("MAX_CONNECTIONS", s.maxConnections, 1, 10'000'000);
  auto responseMs = s.responseTimeout.count();
  number("RESPONSE_TIMEOUT_MS", responseMs, 1, 60000, " (millisecondes)");
  s.responseTimeout = std::chrono::milliseconds(responseMs);
  auto readMs = s.readTimeout.count();
  number("READ_TIMEOUT_MS", readMs, 1, 8000, " (millisecondes)");
  s.readTimeout = std::chrono::milliseconds(readMs);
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
  readSignIn(s);
  optional("TEAMS_NOTIF_FORMAT", s.teamsNotifFormat);
  if (s.teamsNotifFormat != "auto" && s.teamsNotifFormat != "connector" && s.teamsNotifFormat != "workflows") {
    wrongForm("TEAMS_NOTIF_FORMAT", "valoir 'auto', 'connector' ou 'workflows'");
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
  auto renewalRetryMs = s.renewalRetryBase.count();
  number("RENEWAL_RETRY_BASE_MS", renewalRetryMs, 1, 30000, " (millisecondes)");
  s.renewalRetryBase = std::chrono::milliseconds(renewalRetryMs);
  number("NOTICE_SPOOL_LIMIT", s.noticeSpoolLimit, 1, 1'000'000);
  readListener(s);
  readAdditions(s);
  return s;
}

}  // namespace pw::app
