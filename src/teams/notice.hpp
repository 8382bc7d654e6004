// The notice posted to the Teams channel when a customer chooses a schedule.
#pragma once

#include <string>
#include <string_view>

#include "salesforce/account.hpp"
#include "support/http_client.hpp"
#include "support/template.hpp"

namespace pw::teams {

struct msftTeamsMessage {
  std::string Title;
  std::string Text;

  // The JSON body: "title" then "text", compact.
  std::string Encode() const;
  // Posts the notice; true exactly when the webhook answered the body "1".
  bool postTeamsMessage(const std::string& URL, http::Transport& transport) const;
};

// "Le client <name> souhaite automatiser son reboot !"
std::string NoticeTitle(std::string_view accountName);

// Renders "teams-message" for the account and posts the notice; nothing is posted when
// the template fails.
bool SendTeamsNotif(const std::string& URL, const salesforce::Account& MyAccount, const tmpl::TemplateSet& tpl,
                    http::Transport& transport);

// The webhook address as the log may show it: scheme "://" host[:port], never the path,
// which is the webhook's secret.
std::string RedactedAddress(std::string_view url);

}  // namespace pw::teams
