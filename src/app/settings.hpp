// The service's settings: filled once at start-up from the environment, read-only afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "page/page_guards.hpp"

namespace pw::app {

struct Settings {
  std::string appName = "Halmerine | Patchs";
  std::string appPort = "3000";
  std::string sfURL = "https://login.salesforce.com";
  std::string sfAPIVersion = "51.0";
  std::string teamsURLNotif;
  std::string sfClientID;
  std::string sfUser;
  std::string sfPassword;
  std::string sfSecurityToken;
  // The kind of Teams webhook: "connector" (the original incoming webhooks), "workflows", or
  // "auto", the one that the webhook's host calls for.
  std::string teamsNotifFormat = "auto";
  // How the service signs in to Salesforce: "soap", "client_credentials" or "jwt". SALESFORCE_AUTH
  // "auto" (the default) is read as "jwt" when SALESFORCE_PRIVATE_KEY_FILE is set, otherwise
  // "client_credentials" when SALESFORCE_CLIENT_SECRET is, otherwise "soap"; sfAuthChosen says so.
  std::string sfAuth = "auto";
  bool sfAuthChosen = false;
  std::string sfClientSecret;    // client_credentials
  std::string sfPrivateKeyFile;  // jwt: a PEM RSA private key
  std::string sfJWTAudience = "https://login.salesforce.com";
  // The folder of the Teams notices waiting for another try (NOTICE_SPOOL_DIR).
  std::string noticeSpoolDir = "spool";
  // The first wait between two tries of a notice. NOTICE_RETRY_BASE_MS changes it for tests
  // only: the service keeps 30 s.
  std::chrono::milliseconds noticeRetryBase{30000};
  // The first wait after a session renewal that failed for a passing reason.
  // RENEWAL_RETRY_BASE_MS changes it for tests only: the service keeps 30 s.
  std::chrono::milliseconds renewalRetryBase{30000};
  // NOTICE_SPOOL_LIMIT: the most notices the spool holds; a notice beyond it is not queued.
  unsigned noticeSpoolLimit = 10000;
  // The listener: PORT (into appPort) and LISTEN_ADDRESS, an IP literal; empty is every interface.
  std::string listenAddress;
  // METRICS_ADDRESS, "address:port" of the Prometheus listener; empty serves no metrics.
  std::string metricsAddress;
  // MAX_CONNECTIONS: customer connections open at once; 0 (unset) derives it from the
  // descriptor limit.
  std::size_t maxConnections = 0;
  // The time a request has from its head to the end of its response, the page's exchanges
  // included. RESPONSE_TIMEOUT_MS (1 to 60000) changes it for tests only: the service keeps 8 s.
  std::chrono::milliseconds responseTimeout{8000};
  // The time a client has to send a request's head and body, and a kept-alive connection to
  // begin its next request. READ_TIMEOUT_MS (1 to 8000) changes it for tests only: the service keeps 8 s.
  std::chrono::milliseconds readTimeout{8000};
  // LINK_SECRET: the secrets of signed links, separated by spaces; empty when links are not signed.
  std::string linkSecret;
  // PUBLIC_URL: the service's address as customers reach it, the start of every link made.
  std::string publicURL;
  // What one visitor may make the page spend: FAILED_LOOKUP_LIMIT, PAGE_LIMIT, WRITE_LIMIT,
  // SALESFORCE_API_SHARE, SALESFORCE_CALLS_PER_MINUTE and BODY_MEMORY_LIMIT (in MiB).
  page::PageLimits pageLimits;
  // TRUSTED_PROXIES: reverse proxies whose X-Forwarded-For header names the client.
  std::string trustedProxies;
  // CONTENT_SECURITY_POLICY: the page's policy, for templates that load more than the shipped one.
  std::string contentSecurityPolicy;
};

// What the `link` command needs: LINK_SECRET and PUBLIC_URL, both required.
struct LinkSettings {
  std::string linkSecret;
  std::string publicURL;
};

// Reads APP_NAME, SALESFORCE_URL and SALESFORCE_AUTH, then the variables that the sign-in
// mode requires, in order (refusing the SOAP login with API 65.0 or later, and client credentials
// on login.salesforce.com or test.salesforce.com), then the optional ones (the notice spool, PORT, LISTEN_ADDRESS,
// METRICS_ADDRESS, MAX_CONNECTIONS, then LINK_SECRET, PUBLIC_URL, the limits, TRUSTED_PROXIES and
// CONTENT_SECURITY_POLICY); an absent required variable, or a value of the wrong form, ends the
// process with its message.
// A variable set to the empty string counts as absent.
Settings ReadSettings();

// Reads LINK_SECRET and PUBLIC_URL alone; an absent or invalid one ends the process with its message.
LinkSettings ReadLinkSettings();

}  // namespace pw::app
