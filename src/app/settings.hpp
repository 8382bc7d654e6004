// The service's settings: read once at start-up from the environment, each into the type it is
// used as, and read-only afterwards. Only the part that a reload may change is read again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "page/calendar.hpp"
#include "page/link_signature.hpp"
#include "page/page_guards.hpp"
#include "redis/endpoint.hpp"
#include "salesforce/session.hpp"
#include "support/listen_address.hpp"
#include "support/result.hpp"
#include "teams/notice.hpp"
#include "web/client_address.hpp"

namespace pw::app {

// A variable's value, or none when it is absent; a variable set to the empty string counts
// as absent. The process environment by default.
using Lookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> FromEnvironment(const char* name);

// The variables that are read once, at start: a reload that finds one changed applies none of
// them and says that a restart is needed. (TEMPLATES_OVERRIDE_DIR is not among them: a reload
// reads the templates from the folder it names then.)
inline constexpr const char* kRestartSettings[] = {
    "APP_NAME",
    "SALESFORCE_URL",
    "SALESFORCE_AUTH",
    "SALESFORCE_API_VERSION",
    "TEAMS_URL_NOTIF",
    "TEAMS_NOTIF_FORMAT",
    "SALESFORCE_CLIENT_ID",
    "SALESFORCE_CLIENT_SECRET",
    "SALESFORCE_USER",
    "SALESFORCE_PRIVATE_KEY_FILE",
    "SALESFORCE_JWT_AUDIENCE",
    "SALESFORCE_PWD",
    "SALESFORCE_SECURITY_TOKEN",
    "NOTICE_SPOOL_DIR",
    "NOTICE_SPOOL_LIMIT",
    "NOTICE_RETRY_BASE_MS",
    "RENEWAL_RETRY_BASE_MS",
    "PORT",
    "LISTEN_ADDRESS",
    "METRICS_ADDRESS",
    "MAX_CONNECTIONS",
    "CONNECTIONS_PER_CLIENT",
    "HEAD_MEMORY_LIMIT",
    "RESPONSE_TIMEOUT_MS",
    "READ_TIMEOUT_MS",
    "ENV_FILE",
};

// What a reload (SIGHUP) may change while the service runs.
struct Reloadable {
  // LINK_SECRET, or when it is unset the secrets in the file that LINK_SECRET_FILE names: none
  // when links are not signed (neither is set, or the file holds blanks alone).
  std::shared_ptr<const page::LinkSigner> linkSigner;
  // TRUSTED_PROXIES: reverse proxies whose X-Forwarded-For header names the client.
  web::TrustedProxies trustedProxies;
  // CONTENT_SECURITY_POLICY: the page's policy, for templates that load more than the shipped
  // one; empty keeps the shipped policy.
  std::string contentSecurityPolicy;
  // What one visitor may make the page spend: FAILED_LOOKUP_LIMIT, PAGE_LIMIT, WRITE_LIMIT,
  // SALESFORCE_API_SHARE, SALESFORCE_CALLS_PER_MINUTE and BODY_MEMORY_LIMIT (in MiB).
  page::PageLimits pageLimits;
};

struct Settings {
  std::string appName = "Halmerine | Patchs";
  std::string sfURL = "https://login.salesforce.com";
  std::string sfAPIVersion = "51.0";
  std::string teamsURLNotif;
  std::string sfClientID;
  std::string sfUser;
  std::string sfPassword;
  std::string sfSecurityToken;
  // SALESFORCE_AUTH: "soap", "client_credentials", "jwt" or "auto" (the default), which is
  // jwt when SALESFORCE_PRIVATE_KEY_FILE is set, otherwise client_credentials when
  // SALESFORCE_CLIENT_SECRET is, otherwise soap.
  salesforce::SignInMode signInMode = salesforce::SignInMode::Soap;
  std::string sfClientSecret;    // client_credentials
  std::string sfPrivateKeyFile;  // jwt: a PEM RSA private key
  std::string sfJWTAudience = "https://login.salesforce.com";
  // TEAMS_NOTIF_FORMAT: "connector", "workflows" or "auto" (the default), the one that the
  // webhook's host calls for; autoChoseFormat says that auto chose it.
  teams::NoticeFormat noticeFormat = teams::NoticeFormat::Connector;
  bool autoChoseFormat = true;
  // SALESFORCE_RECORD_URL: the address of an account's record page for the Workflows card's
  // button, "{id}" standing for the account's id (appended when absent); empty, the button goes
  // to the Lightning page of the instance that the sign-in returned, when its form tells it.
  std::string salesforceRecordURL;
  // The folder of the Teams notices waiting for another try (NOTICE_SPOOL_DIR).
  std::string noticeSpoolDir = "spool";
  // The first wait between two tries of a notice. NOTICE_RETRY_BASE_MS changes it for tests
  // only: the service keeps 30 s.
  std::chrono::milliseconds noticeRetryBase{30000};
  // The bound of each try of a notice, 60 s: a try is never cut shorter, since Teams may be
  // taking the notice. NOTICE_TRY_TIMEOUT_MS changes it for tests only.
  std::chrono::milliseconds noticeTryTimeout{60000};
  // The first wait after a session renewal that failed for a passing reason.
  // RENEWAL_RETRY_BASE_MS changes it for tests only: the service keeps 30 s.
  std::chrono::milliseconds renewalRetryBase{30000};
  // The folder of the choices that Salesforce could not take yet (CHOICE_SPOOL_DIR).
  std::string choiceSpoolDir = "choices";
  // The first wait between two tries of a pending choice; CHOICE_RETRY_BASE_MS changes it (and the
  // longest wait, twelve times it) for tests only: the service keeps 5 s, growing to a minute.
  std::chrono::milliseconds choiceRetryBase{5000};
  // CHOICE_SPOOL_LIMIT: the most accounts with a choice pending.
  unsigned choiceSpoolLimit = 10000;
  // How long the first sign-in keeps trying after failures that pass. SIGNIN_PATIENCE_MS
  // changes it for tests only: the service keeps 2 minutes.
  std::chrono::milliseconds signInPatience{120000};
  // NOTICE_SPOOL_LIMIT: the most notices the spool holds; a notice beyond it is not queued.
  unsigned noticeSpoolLimit = 10000;
  // PORT and LISTEN_ADDRESS, an IP literal; empty is every interface.
  unsigned short port = 3000;
  std::string listenAddress;
  // METRICS_ADDRESS, "address:port" of the Prometheus listener; none serves no metrics.
  std::optional<net::ListenAddress> metricsEndpoint;
  // MAX_CONNECTIONS: customer connections open at once; 0 (unset) derives it from the
  // descriptor limit.
  std::size_t maxConnections = 0;
  // CONNECTIONS_PER_CLIENT: customer connections that one client holds at once; 0 (unset) is a
  // sixteenth of MAX_CONNECTIONS, at least 64. Never more than MAX_CONNECTIONS.
  std::size_t connectionsPerClient = 0;
  // HEAD_MEMORY_LIMIT (in MiB): what the request heads being read may hold together.
  std::size_t headMemory = std::size_t{32} << 20;
  // The time a request has from its head to the end of its response, the page's exchanges
  // included. RESPONSE_TIMEOUT_MS (1 to 60000) changes it for tests only: the service keeps 8 s.
  std::chrono::milliseconds responseTimeout{8000};
  // The time a client has to send a request's head and body, and a kept-alive connection to
  // begin its next request. READ_TIMEOUT_MS (1 to 8000) changes it for tests only: the service keeps 8 s.
  std::chrono::milliseconds readTimeout{8000};
  // PUBLIC_URL: the service's address as customers reach it, the start of every link made.
  std::string publicURL;
  // SCHEDULE_TIME_ZONE: the IANA zone of the schedules' hours, the system's zone when unset;
  // CALENDAR_EVENT_HOURS: the length of the window in a calendar (1 to 24, default 2).
  page::CalendarOptions calendar;
  // REDIS_URL (its password possibly from REDIS_PASSWORD_FILE): the Redis through which the
  // instances share their limits; none keeps every limit in this process.
  std::optional<redis::Endpoint> redis;
  // REDIS_TIMEOUT_MS: the longest a request waits on Redis before this instance decides alone.
  std::chrono::milliseconds redisTimeout{50};
  // INSTANCES: how many instances serve the same customers; each keeps 1/INSTANCES of every
  // shared limit while Redis cannot be reached.
  unsigned instances = 1;
  Reloadable reloadable;
};

// What the `link` command needs: LINK_SECRET (or LINK_SECRET_FILE) and PUBLIC_URL, both required.
struct LinkSettings {
  std::shared_ptr<const page::LinkSigner> linkSigner;
  std::string publicURL;
};

// Reads APP_NAME, SALESFORCE_URL and SALESFORCE_AUTH, then the variables that the sign-in
// mode requires, in order (refusing the SOAP login with API 65.0 or later, and client
// credentials on login.salesforce.com or test.salesforce.com), then the optional ones: the
// notices, the listeners, PUBLIC_URL, the schedules' zone and the calendar, and the reloadable part. The first absent
// required variable, or value of the wrong form, is the error; its text names the variable, never its value.
Result<Settings> ParseSettings(const Lookup& lookup);

// The system's zone as an IANA name: TZ, else /etc/timezone, else the zone that /etc/localtime
// links to; "UTC" when none says.
std::string SystemTimeZone();
// LINK_SECRET (or LINK_SECRET_FILE), TRUSTED_PROXIES, CONTENT_SECURITY_POLICY and the limits
// alone, as a reload reads them.
Result<Reloadable> ParseReloadable(const Lookup& lookup);

// ParseSettings of the process environment; an error ends the process with its text.
Settings ReadSettings();

// Reads LINK_SECRET (or LINK_SECRET_FILE) and PUBLIC_URL alone; an absent or invalid one ends
// the process with its message.
LinkSettings ReadLinkSettings();

}  // namespace pw::app
