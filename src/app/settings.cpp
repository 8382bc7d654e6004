#include "app/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "page/link_signature.hpp"
#include "redis/endpoint.hpp"
#include "support/ascii.hpp"
#include "support/durable_file.hpp"
#include "support/listen_address.hpp"
#include "support/log.hpp"
#include "support/url_text.hpp"
#include "teams/notifier.hpp"
#include "teams/webhook_kind.hpp"
#include "web/client_address.hpp"

namespace pw::app {
namespace {

constexpr std::string_view kSeeExample = ", consultez le fichier 'env.example'";

// Reads variables in order and keeps the first error; once there is one, nothing more is read.
// Every error has the one shape "La variable d'environnement 'NAME' ..., consultez le fichier
// 'env.example'", and never holds the value.
class Reader {
 public:
  explicit Reader(const Lookup& lookup) : lookup_(lookup) {}

  bool Failed() const { return error_.has_value(); }
  Error TakeError() { return Error{std::move(*error_)}; }

  std::optional<std::string> Present(const char* name) const {
    if (Failed()) return std::nullopt;
    return lookup_(name);
  }

  void Optional(const char* name, std::string& setting) const {
    if (auto value = Present(name)) setting = std::move(*value);
  }

  // `why` says, when it is not empty, why the variable is required.
  void Required(const char* name, std::string& setting, std::string_view why = {}) {
    if (Failed()) return;
    auto value = lookup_(name);
    if (!value) {
      fail(std::string("La variable d'environnement '") + name +
           "' n'est pas renseign\xC3\xA9"
           "e" +
           std::string(why));
      return;
    }
    setting = std::move(*value);
  }

  void WrongForm(const char* name, std::string_view form) {
    fail(std::string("La variable d'environnement '") + name + "' doit " + std::string(form));
  }

  // An integer from `min` to `max`; absent keeps `setting`.
  template <class T>
  void Number(const char* name, T& setting, unsigned long long min, unsigned long long max,
              std::string_view note = {}) {
    auto value = Present(name);
    if (!value) return;
    auto n = ascii::ParseNumber<unsigned long long>(*value);
    if (!n || *n < min || *n > max) {
      WrongForm(name, "\xC3\xAAtre un nombre entier de " + std::to_string(min) + " \xC3\xA0 " + std::to_string(max) +
                          std::string(note));
      return;
    }
    setting = static_cast<T>(*n);
  }

  void Milliseconds(const char* name, std::chrono::milliseconds& setting, unsigned long long max) {
    auto ms = static_cast<unsigned long long>(setting.count());
    Number(name, ms, 1, max, " (millisecondes)");
    setting = std::chrono::milliseconds(ms);
  }

 private:
  void fail(std::string text) {
    if (!error_) error_ = std::move(text) + std::string(kSeeExample);
  }

  const Lookup& lookup_;
  std::optional<std::string> error_;
};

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

// The secrets themselves never reach the message. `name` is the variable that gave them.
std::shared_ptr<const page::LinkSigner> linkSigner(Reader& r, const char* name, const std::string& setting) {
  auto signer = page::LinkSigner::FromSetting(setting);
  if (!signer) {
    std::string form = name == std::string_view("LINK_SECRET") ? "contenir" : "nommer un fichier qui contient";
    r.WrongForm(name, form + " un ou plusieurs secrets d'au moins 32 octets, s\xC3\xA9par\xC3\xA9s par des espaces");
    return nullptr;
  }
  return std::make_shared<const page::LinkSigner>(std::move(*signer));
}

// LINK_SECRET, or when it is not set the file that LINK_SECRET_FILE names (a systemd
// credential under the packaged unit), holding the same secrets, separated by blanks or line
// ends. A file of blanks alone is the unit's placeholder for a deployment without a secret:
// its links are not signed. None when links are not signed.
std::shared_ptr<const page::LinkSigner> readLinkSecret(Reader& r) {
  if (auto secret = r.Present("LINK_SECRET")) return linkSigner(r, "LINK_SECRET", *secret);
  auto path = r.Present("LINK_SECRET_FILE");
  if (!path) return nullptr;
  Result<std::string> text = files::ReadWhole(*path);
  if (!text) {
    r.WrongForm("LINK_SECRET_FILE", "nommer un fichier lisible (" + text.error().text + ")");
    return nullptr;
  }
  std::string secrets = std::move(*text);
  std::replace_if(
      secrets.begin(), secrets.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  if (secrets.find_first_not_of(' ') == std::string::npos) return nullptr;
  return linkSigner(r, "LINK_SECRET_FILE", secrets);
}

void publicURL(std::string& setting) {
  while (setting.ends_with('/')) setting.pop_back();
}

constexpr std::string_view kZeroIsNoLimit = " (0 : pas de limite)";

void readLimits(Reader& r, page::PageLimits& limits) {
  r.Number("FAILED_LOOKUP_LIMIT", limits.failedLookupsPerMinute, 0, 1'000'000, kZeroIsNoLimit);
  r.Number("SHARED_FAILED_LOOKUP_LIMIT", limits.sharedFailedLookupsPerMinute, 0, 1'000'000, kZeroIsNoLimit);
  r.Number("PAGE_LIMIT", limits.pagesPerMinute, 0, 1'000'000, kZeroIsNoLimit);
  r.Number("ACCOUNT_READ_LIMIT", limits.accountReadsPerMinute, 0, 1'000'000, kZeroIsNoLimit);
  r.Number("WRITE_LIMIT", limits.writesPerHour, 0, 1'000'000, kZeroIsNoLimit);
  r.Number("SALESFORCE_API_SHARE", limits.apiSharePercent, 1, 100);
  r.Number("SALESFORCE_CALLS_PER_MINUTE", limits.callsPerMinute, 0, 1'000'000, kZeroIsNoLimit);
  std::size_t mebibytes = limits.bodyMemory >> 20;
  r.Number("BODY_MEMORY_LIMIT", mebibytes, 1, 65536, " (en Mio)");
  limits.bodyMemory = mebibytes << 20;
  // Unset, a client holds an eighth of the budget.
  std::size_t perClient = 0;
  r.Number("BODY_MEMORY_PER_CLIENT", perClient, 1, 65536, " (en Mio)");
  limits.bodyMemoryPerClient = std::min(perClient << 20, limits.bodyMemory);
}

void readReloadable(Reader& r, Reloadable& s) {
  s.linkSigner = readLinkSecret(r);
  readLimits(r, s.pageLimits);
  std::string proxies;
  r.Optional("TRUSTED_PROXIES", proxies);
  if (auto parsed = web::TrustedProxies::Parse(proxies); !parsed) {
    r.WrongForm("TRUSTED_PROXIES",
                "lister des adresses ou des plages CIDR s\xC3\xA9par\xC3\xA9"
                "es par des virgules (" +
                    parsed.error().text + ")");
  } else {
    s.trustedProxies = std::move(*parsed);
  }
  r.Optional("CONTENT_SECURITY_POLICY", s.contentSecurityPolicy);
}

// SALESFORCE_AUTH=auto: the mode that the variables present point to, and the reason that the
// messages about that mode give.
std::pair<salesforce::SignInMode, std::string> autoSignIn(const Reader& r) {
  if (r.Present("SALESFORCE_PRIVATE_KEY_FILE")) {
    return {salesforce::SignInMode::JWT,
            " (SALESFORCE_AUTH vaut auto : SALESFORCE_PRIVATE_KEY_FILE est renseign\xC3\xA9"
            "e, d'o\xC3\xB9 le mode jwt)"};
  }
  if (r.Present("SALESFORCE_CLIENT_SECRET")) {
    return {salesforce::SignInMode::ClientCredentials,
            " (SALESFORCE_AUTH vaut auto : SALESFORCE_CLIENT_SECRET est renseign\xC3\xA9"
            "e, d'o\xC3\xB9 le mode client_credentials)"};
  }
  return {salesforce::SignInMode::Soap,
          " (SALESFORCE_AUTH vaut auto : ni SALESFORCE_PRIVATE_KEY_FILE pour le mode jwt ni SALESFORCE_CLIENT_SECRET "
          "pour le mode client_credentials n'est renseign\xC3\xA9"
          "e, d'o\xC3\xB9 le mode soap)"};
}

// The sign-in mode and the variables it requires, then the API version, each checked against the mode.
void readSignIn(Reader& r, Settings& s) {
  std::string mode = "auto";
  r.Optional("SALESFORCE_AUTH", mode);
  std::string why;
  if (mode == "auto") {
    std::tie(s.signInMode, why) = autoSignIn(r);
  } else if (mode == "soap") {
    s.signInMode = salesforce::SignInMode::Soap;
  } else if (mode == "client_credentials") {
    s.signInMode = salesforce::SignInMode::ClientCredentials;
  } else if (mode == "jwt") {
    s.signInMode = salesforce::SignInMode::JWT;
  } else {
    r.WrongForm("SALESFORCE_AUTH", "valoir 'auto', 'soap', 'client_credentials' ou 'jwt'");
  }
  r.Required("TEAMS_URL_NOTIF", s.teamsURLNotif);
  r.Required("SALESFORCE_CLIENT_ID", s.sfClientID);
  switch (s.signInMode) {
    case salesforce::SignInMode::Soap:
      r.Required("SALESFORCE_USER", s.sfUser, why);
      r.Required("SALESFORCE_PWD", s.sfPassword, why);
      r.Required("SALESFORCE_SECURITY_TOKEN", s.sfSecurityToken, why);
      break;
    case salesforce::SignInMode::ClientCredentials:
      r.Required("SALESFORCE_CLIENT_SECRET", s.sfClientSecret, why);
      break;
    case salesforce::SignInMode::JWT:
      r.Required("SALESFORCE_USER", s.sfUser, why);
      r.Required("SALESFORCE_PRIVATE_KEY_FILE", s.sfPrivateKeyFile, why);
      r.Optional("SALESFORCE_JWT_AUDIENCE", s.sfJWTAudience);
      break;
  }
  r.Optional("SALESFORCE_API_VERSION", s.sfAPIVersion);
  if (r.Failed()) return;
  if (!apiVersionForm(s.sfAPIVersion)) r.WrongForm("SALESFORCE_API_VERSION", "\xC3\xAAtre de la forme '68.0'");
  // Salesforce left the SOAP login out of API 65.0 and later.
  if (!r.Failed() && s.signInMode == salesforce::SignInMode::Soap && !beforeVersion(s.sfAPIVersion, 65)) {
    r.WrongForm("SALESFORCE_API_VERSION",
                "valoir au plus 64.0 avec le login SOAP, qui n'existe plus \xC3\xA0 partir de la version 65.0 (ou "
                "choisissez SALESFORCE_AUTH=client_credentials ou jwt)" +
                    why);
  }
  // Salesforce takes client credentials only on the org's own domain.
  if (auto host = url::Host(s.sfURL); s.signInMode == salesforce::SignInMode::ClientCredentials && host &&
                                      (*host == "login.salesforce.com" || *host == "test.salesforce.com")) {
    r.WrongForm("SALESFORCE_URL",
                "\xC3\xAAtre l'adresse My Domain de l'organisation avec client_credentials, de la forme "
                "https://MYDOMAIN.my.salesforce.com (Salesforce refuse ce mode sur login.salesforce.com et "
                "test.salesforce.com)" +
                    why);
  }
}

void readNotices(Reader& r, Settings& s) {
  std::string format = "auto";
  r.Optional("TEAMS_NOTIF_FORMAT", format);
  s.autoChoseFormat = format == "auto";
  if (format == "auto") {
    s.noticeFormat = teams::FormatForHost(s.teamsURLNotif);
  } else if (format == "connector") {
    s.noticeFormat = teams::NoticeFormat::Connector;
  } else if (format == "workflows") {
    s.noticeFormat = teams::NoticeFormat::Workflows;
  } else {
    r.WrongForm("TEAMS_NOTIF_FORMAT", "valoir 'auto', 'connector' ou 'workflows'");
  }
  r.Optional("SALESFORCE_RECORD_URL", s.salesforceRecordURL);
  // Checked with an id in place, as the button will open it.
  if (!s.salesforceRecordURL.empty() &&
      !url::SecureOrLoopback(teams::RecordURLFromPattern(s.salesforceRecordURL, "001000000000000AAA"))) {
    r.WrongForm("SALESFORCE_RECORD_URL",
                "\xC3\xAAtre une adresse https://, par exemple "
                "https://MYDOMAIN.lightning.force.com/lightning/r/Account/{id}/view");
  }
  r.Optional("NOTICE_SPOOL_DIR", s.noticeSpoolDir);
  r.Milliseconds("NOTICE_RETRY_BASE_MS", s.noticeRetryBase, 30000);
  r.Milliseconds("NOTICE_TRY_TIMEOUT_MS", s.noticeTryTimeout, 60000);
  r.Milliseconds("RENEWAL_RETRY_BASE_MS", s.renewalRetryBase, 30000);
  r.Milliseconds("SIGNIN_PATIENCE_MS", s.signInPatience, 120000);
  r.Number("NOTICE_SPOOL_LIMIT", s.noticeSpoolLimit, 1, 1'000'000);
  r.Optional("CHOICE_SPOOL_DIR", s.choiceSpoolDir);
  r.Milliseconds("CHOICE_RETRY_BASE_MS", s.choiceRetryBase, 5000);
  r.Number("CHOICE_SPOOL_LIMIT", s.choiceSpoolLimit, 1, 1'000'000);
}

// The listeners' settings, each checked for its form.
void readListener(Reader& r, Settings& s) {
  if (auto port = r.Present("PORT")) {
    if (auto number = net::ParsePort(*port)) {
      s.port = *number;
    } else {
      r.WrongForm("PORT", "\xC3\xAAtre un num\xC3\xA9ro de port entre 1 et 65535");
    }
  }
  r.Optional("LISTEN_ADDRESS", s.listenAddress);
  if (!s.listenAddress.empty() && !net::IsAddressLiteral(s.listenAddress)) {
    r.WrongForm("LISTEN_ADDRESS", "\xC3\xAAtre une adresse IPv4 ou IPv6, par exemple 127.0.0.1 ou ::1");
  }
  if (auto metrics = r.Present("METRICS_ADDRESS")) {
    s.metricsEndpoint = net::ParseListenAddress(*metrics);
    if (!s.metricsEndpoint) {
      r.WrongForm("METRICS_ADDRESS", "\xC3\xAAtre de la forme adresse:port, par exemple 127.0.0.1:9464 ou [::1]:9464");
    }
  }
  r.Number("MAX_CONNECTIONS", s.maxConnections, 1, 10'000'000);
  r.Number("CONNECTIONS_PER_CLIENT", s.connectionsPerClient, 1, 10'000'000);
  std::size_t headMebibytes = s.headMemory >> 20;
  r.Number("HEAD_MEMORY_LIMIT", headMebibytes, 1, 65536, " (en Mio)");
  s.headMemory = headMebibytes << 20;
  r.Milliseconds("RESPONSE_TIMEOUT_MS", s.responseTimeout, 60000);
  r.Milliseconds("READ_TIMEOUT_MS", s.readTimeout, 8000);
}

// SCHEDULE_TIME_ZONE, checked against the zones that the calendar file can describe.
void readCalendar(Reader& r, page::CalendarOptions& calendar) {
  calendar.timeZone = SystemTimeZone();
  const bool fromSystem = !r.Present("SCHEDULE_TIME_ZONE");
  r.Optional("SCHEDULE_TIME_ZONE", calendar.timeZone);
  if (!r.Failed() && !page::KnownTimeZone(calendar.timeZone)) {
    r.WrongForm("SCHEDULE_TIME_ZONE", std::string("nommer un fuseau horaire IANA connu, par exemple Europe/Paris") +
                                          (fromSystem ? " (le fuseau du syst\xC3\xA8me n'est pas reconnu)" : ""));
  }
  auto hours = static_cast<unsigned>(calendar.eventLength.count());
  r.Number("CALENDAR_EVENT_HOURS", hours, 1, 24, " (heures)");
  calendar.eventLength = std::chrono::hours(hours);
}

// The zone name at the end of a path into the zone data ("/usr/share/zoneinfo/Europe/Paris").
std::optional<std::string> zoneOfPath(std::string_view path) {
  constexpr std::string_view kZoneData = "zoneinfo/";
  std::size_t at = path.rfind(kZoneData);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(at + kZoneData.size()));
}

// REDIS_URL, with its password or the one in the file that REDIS_PASSWORD_FILE names (a systemd
// credential under the packaged unit); REDIS_TIMEOUT_MS and INSTANCES. No text of the error ever
// holds the URL, which may carry the password.
void readRedis(Reader& r, Settings& s) {
  r.Number("INSTANCES", s.instances, 1, 1000);
  r.Milliseconds("REDIS_TIMEOUT_MS", s.redisTimeout, 10000);
  auto text = r.Present("REDIS_URL");
  if (!text) return;
  Result<redis::Endpoint> endpoint = redis::ParseURL(*text);
  if (!endpoint) {
    r.WrongForm("REDIS_URL", "\xC3\xAAtre de la forme redis://[utilisateur:mot_de_passe@]h\xC3\xB4te:port/base (elle " +
                                 endpoint.error().text + ")");
    return;
  }
  if (endpoint->password.empty()) {
    if (auto path = r.Present("REDIS_PASSWORD_FILE")) {
      Result<std::string> password = files::ReadWhole(*path);
      if (!password) {
        r.WrongForm("REDIS_PASSWORD_FILE", "nommer un fichier lisible (" + password.error().text + ")");
        return;
      }
      endpoint->password = std::move(*password);
      while (!endpoint->password.empty() && (ascii::IsBlank(endpoint->password.back()) ||
                                             endpoint->password.back() == '\n' || endpoint->password.back() == '\r'))
        endpoint->password.pop_back();
    }
  }
  // AUTH takes a user only with its password.
  if (!endpoint->user.empty() && endpoint->password.empty()) {
    r.WrongForm("REDIS_URL", "porter le mot de passe de son utilisateur, ou REDIS_PASSWORD_FILE le donner");
    return;
  }
  s.redis = std::move(*endpoint);
}

}  // namespace

std::string SystemTimeZone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name = tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    if (!name.starts_with('/')) return std::string(name);
    if (auto zone = zoneOfPath(name)) return *zone;
  }
  if (std::ifstream file("/etc/timezone"); file) {
    std::string name;
    if (std::getline(file, name) && !ascii::TrimBlanks(name).empty()) return std::string(ascii::TrimBlanks(name));
  }
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    if (auto zone = zoneOfPath(target.string())) return *zone;
  }
  return "UTC";
}

std::optional<std::string> FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

Result<Settings> ParseSettings(const Lookup& lookup) {
  Reader r(lookup);
  Settings s;
  r.Optional("APP_NAME", s.appName);
  r.Optional("SALESFORCE_URL", s.sfURL);
  readSignIn(r, s);
  readNotices(r, s);
  readListener(r, s);
  r.Optional("PUBLIC_URL", s.publicURL);
  publicURL(s.publicURL);
  readCalendar(r, s.calendar);
  readRedis(r, s);
  readReloadable(r, s.reloadable);
  if (r.Failed()) return r.TakeError();
  return s;
}

Result<Reloadable> ParseReloadable(const Lookup& lookup) {
  Reader r(lookup);
  Reloadable s;
  readReloadable(r, s);
  if (r.Failed()) return r.TakeError();
  return s;
}

Settings ReadSettings() {
  Result<Settings> settings = ParseSettings(&FromEnvironment);
  if (!settings) log::Fatal(settings.error().text);
  return std::move(*settings);
}

LinkSettings ReadLinkSettings() {
  Lookup lookup = &FromEnvironment;
  Reader r(lookup);
  LinkSettings s;
  s.linkSigner = readLinkSecret(r);
  if (!s.linkSigner) {
    std::string none;
    r.Required("LINK_SECRET", none, " (ni LINK_SECRET_FILE, ou son fichier ne contient aucun secret)");
  }
  r.Required("PUBLIC_URL", s.publicURL);
  publicURL(s.publicURL);
  if (r.Failed()) log::Fatal(r.TakeError().text);
  return s;
}

}  // namespace pw::app
