// Which kind of Teams webhook a URL is: the format its notices take when TEAMS_NOTIF_FORMAT is
// "auto", and whether it is one of the retired connector webhooks.
#pragma once

#include <string_view>

#include "teams/notice_format.hpp"

namespace pw::teams {

// Workflows for a host under logic.azure.com, powerplatform.com or powerautomate.com, where
// Workflows webhooks live; connector for every other host: the connector webhooks, relays of
// the operator's own, and loopback stand-ins.
NoticeFormat FormatForHost(std::string_view url);

// True for a connector webhook of Office 365 (outlook.office.com, *.webhook.office.com), which
// Microsoft has retired.
bool RetiredConnector(std::string_view url);

// The warning that the start logs for such a webhook, and `check` too.
inline constexpr std::string_view kRetiredConnectorWarning =
    "TEAMS_URL_NOTIF is an Office 365 connector webhook, which Microsoft has retired: its notices can "
    "stop reaching the channel at any time. Move to Workflows: in the channel's menu (...) > Workflows, "
    "create \"Post to a channel when a webhook request is received\", let \"Anyone\" trigger it, put "
    "its URL in TEAMS_URL_NOTIF and leave TEAMS_NOTIF_FORMAT unset (see README, \"Which Teams webhook\")";

}  // namespace pw::teams
