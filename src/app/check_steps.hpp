// The steps of `check` beyond the start's own: what would otherwise fail only once the service
// serves or writes, tried as the user that runs `check`, and undone at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/settings.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace pw::app {

// Succeeds when a file can be made in the spool folder: a file is made there and removed. A folder
// that does not exist yet is made by the service at start, so its parent must then take one.
Result<void> ProbeSpool(const std::string& folder);

// The key file can be opened and read.
Result<void> ProbeKeyFile(const std::string& path);

// The listener, the metrics listener, the spool and the key file, in that order: the first
// that fails ends the process with its message.
void CheckLocalResources(const Settings& settings);

// The lines that `check` writes about Teams: the notice format in use and why, and with
// `notify` the reply to one test notice posted to the channel; a test notice that is not
// delivered ends the process, after the log lines that say why. Logs the warning of a retired
// connector webhook. The test notice goes over `transport`.
std::string CheckTeams(const Settings& settings, bool notify, outbound::Transport& transport);

// Whether `url` names a Salesforce instance rather than a My Domain: a host of the form
// na12.salesforce.com (letters, digits, an optional "-s"), which Salesforce stops serving API
// traffic on once My Domain URLs are enforced.
bool IsInstancedURL(std::string_view url);

// The text of the [WARN] line for `what` (SALESFORCE_URL, or the instance URL that the sign-in
// named) when `url` is instanced; none otherwise. The URL is shown: it holds no secret.
std::optional<std::string> InstancedURLWarning(std::string_view what, std::string_view url);

// "name (uid N)" of the user that the process runs as, for the messages of these steps.
std::string RunningUser();

}  // namespace pw::app
