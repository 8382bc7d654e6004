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
  // The folder of the Teams notices waiting for another try (NOTICE_SPOOL_DIR).
  std::string noticeSpoolDir = "spool";
  // The first wait between two tries of a notice. NOTICE_RETRY_BASE_MS changes it for tests
  // only: the service keeps 30 s.
  std::chrono::milliseconds noticeRetryBase{30000};
};

// Reads the seven variables in order, then TEAMS_NOTIF_FORMAT; an absent required one, or an
// unknown format, ends the process with its message.
// A variable set to the empty string counts as absent.
Settings ReadSettings();

}  // namespace pw::app
