// The service's one owner of the Teams webhook: it encodes each notice of a customer's choice
// and hands it to its outbox, which tries it and keeps it until Teams has it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"
#include "teams/notice.hpp"
#include "teams/notice_format.hpp"
#include "teams/outbox.hpp"
#include "teams/recording.hpp"
#include "teams/webhook.hpp"

namespace pw::teams {

// A customer's choice as the staff hear of it, in plain values.
struct Notice {
  std::string accountID;
  std::string accountName;
  std::string choice;  // the schedule chosen
  std::string text;    // the message's text, as the page rendered it
  Recording recording = Recording::Recorded;
  // Salesforce's reason when the choice is not (yet) recorded. It reaches the channel, so it
  // must hold no secret.
  std::string reason{};
  std::string previous{};  // the schedule the account held before, when known
  // The Workflows card only. The message's text rendered with every value escaped for Markdown
  // (EscapeMarkdown), the account's record page in Salesforce (none when unknown), and whether
  // the customer chose no strategy, which the card's title says.
  std::string cardText{};
  std::string recordURL{};
  bool noStrategy = false;
};

// The text of a notice as template "teams-message" renders it: with its values as they are, for
// a connector, and with them escaped for Markdown, for the Workflows card.
struct NoticeTexts {
  std::string text;
  std::string cardText;
};

// The address of an account's record page that the setting SALESFORCE_RECORD_URL gives: every
// "{id}" of `pattern` replaced by the id, or the id appended when it has none.
std::string RecordURLFromPattern(std::string_view pattern, std::string_view accountID);

class Notifier {
 public:
  // Posts to `url` in `format` over `transport`; the outbox is made of `outbox`, with this
  // webhook and transport.
  // `recordURLPattern`, when not empty, gives the card's button instead of the notice's own
  // recordURL (RecordURLFromPattern).
  Notifier(const std::string& url, NoticeFormat format, std::shared_ptr<outbound::Transport> transport,
           OutboxOptions outbox, std::string recordURLPattern = {});
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Posts the notice "Le client <name> souhaite automatiser son reboot !" with its text (and
  // the warning when the choice was not recorded); true when the webhook took it within
  // kFirstTryWait. A try still under way then goes on in the outbox, the notice kept in the
  // spool meanwhile; a notice that failed for a passing reason is queued for later tries (in the
  // spool before this ends). Counted in the metrics when the first try ends.
  boost::asio::awaitable<bool> Send(Notice notice);

  // The outbox: opened, started and stopped by the start-up, read by the probes and the metrics.
  Outbox& Spool() { return outbox_; }

 private:
  // The Workflows card of the notice, whose values are escaped for Markdown.
  TeamsMessage card(const Notice& notice) const;

  const NoticeFormat format_;
  const std::string recordURLPattern_;
  Outbox outbox_;
};

}  // namespace pw::teams
