// The service's settings: filled once at start-up from the environment, read-only afterwards.
#pragma once

#include <chrono>
#include <string>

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
  // The kind of Teams webhook: "connector" (the original incoming webhooks) or "workflows".
  std::string teamsNotifFormat = "connector";
  // How the service signs in to Salesforce: "soap", "client_credentials" or "jwt".
  std::string sfAuth = "soap";
  std::string sfClientSecret;     // client_credentials
  std::string sfPrivateKeyFile;   // jwt: a PEM RSA private key
  std::string sfJWTAudience = "https://login.salesforce.com";
  // The folder of the Teams notices waiting for another try (NOTICE_SPOOL_DIR).
  std::string noticeSpoolDir = "spool";
  // The first wait between two tries of a notice. NOTICE_RETRY_BASE_MS changes it for tests
  // only: the service keeps 30 s.
  std::chrono::milliseconds noticeRetryBase{30000};
  // The listener: PORT (into appPort) and LISTEN_ADDRESS, an IP literal; empty is every interface.
  std::string listenAddress;
  // METRICS_ADDRESS, "address:port" of the Prometheus listener; empty serves no metrics.
  std::string metricsAddress;
};

// Reads APP_NAME, SALESFORCE_URL and SALESFORCE_AUTH, then the variables that the sign-in
// mode requires, in order, then the optional ones (the notice spool, PORT, LISTEN_ADDRESS and
// METRICS_ADDRESS); an absent required variable, or a value of the wrong form, ends the
// process with its message.
// A variable set to the empty string counts as absent.
Settings ReadSettings();

}  // namespace pw::app
