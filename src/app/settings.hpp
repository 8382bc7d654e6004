// The service's settings: filled once at start-up from the environment, read-only afterwards.
#pragma once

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
  // The listener: PORT (into appPort) and LISTEN_ADDRESS, an IP literal; empty is every interface.
  std::string listenAddress;
  // METRICS_ADDRESS, "address:port" of the Prometheus listener; empty serves no metrics.
  std::string metricsAddress;
};

// Reads the seven variables in order, then TEAMS_NOTIF_FORMAT, PORT, LISTEN_ADDRESS and
// METRICS_ADDRESS; an absent required one, or a value of the wrong form, ends the process with
// its message.
// A variable set to the empty string counts as absent.
Settings ReadSettings();

}  // namespace pw::app
