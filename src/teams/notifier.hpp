// The service's one owner of the Teams webhook: it encodes each notice of a customer's choice
// and hands it to its outbox, which tries it and keeps it until Teams has it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "support/http_client.hpp"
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
};

class Notifier {
 public:
  // Posts to `url` in `format` over `transport`; the outbox is made of `outbox`, with this
  // webhook and transport.
  Notifier(const std::string& url, NoticeFormat format, std::shared_ptr<outbound::Transport> transport,
           OutboxOptions outbox);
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
  const NoticeFormat format_;
  Outbox outbox_;
};

}  // namespace pw::teams
