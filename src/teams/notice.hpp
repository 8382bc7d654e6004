// The notice posted to the Teams channel when a customer chooses a schedule.
#pragma once

#include <string>
#include <string_view>

#include "salesforce/account.hpp"
#include "support/http_client.hpp"
#include "support/template.hpp"

namespace pw::teams {

// The two kinds of Teams webhook: the original connector webhooks take a card with "title"
// and "text" and answer "1"; the Workflows webhooks that replace them take a message with
// an Adaptive Card attachment and answer 202 with an empty body.
enum class NoticeFormat { Connector, Workflows };

struct msftTeamsMessage {
  std::string Title;
  std::string Text;

  // The JSON body, compact: for a connector "title" then "text"; for Workflows a message
  // whose Adaptive Card shows the title above the text.
  std::string Encode(NoticeFormat format = NoticeFormat::Connector) const;
  // Posts the notice, awaited; true when the webhook took it: the body "1" for a connector,
  // any 2xx status for Workflows.
  boost::asio::awaitable<bool> postTeamsMessage(const std::string& URL, http::Transport& transport,
                                                NoticeFormat format = NoticeFormat::Connector) const;
};

// "Le client <name> souhaite automatiser son reboot !"
std::string NoticeTitle(std::string_view accountName);

// Renders "teams-message" for the account and posts the notice; nothing is posted when
// the template fails.
boost::asio::awaitable<bool> SendTeamsNotif(const std::string& URL, const salesforce::Account& MyAccount,
                                            const tmpl::TemplateSet& tpl, http::Transport& transport,
                                            NoticeFormat format = NoticeFormat::Connector);

// The webhook address as the log may show it: scheme "://" host[:port], never the path,
// which is the webhook's secret.
std::string RedactedAddress(std::string_view url);

}  // namespace pw::teams
