// The notice posted to the Teams channel when a customer chooses a schedule.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_client.hpp"
#include "teams/notice_format.hpp"
#include "teams/recording.hpp"
#include "teams/try_outcome.hpp"
#include "teams/webhook.hpp"

namespace pw::teams {

// The customer's page waits this long for the first try of its notice, so that it leaves well
// before the write deadline. The try itself is not cut then: it goes on in the outbox to its own
// end, since a try cut short may have reached Teams and a second one would repeat the notice.
inline constexpr std::chrono::seconds kFirstTryWait{3};

// One line of a card's facts: its title, then its value, both Markdown.
using Fact = std::pair<std::string, std::string>;

struct TeamsMessage {
  std::string Title;
  std::string Text;
  // A line that staff must not miss, shown by the Workflows card only: a connector's body
  // stays the one its readers know.
  std::string Warning{};
  // The Workflows card only: its facts, each on a line of its own, and the address that its
  // button "Ouvrir dans Salesforce" opens (no button when empty).
  std::vector<Fact> Facts{};
  std::string RecordURL{};

  // The JSON body, compact: for a connector "title" then "text"; for Workflows a message
  // whose Adaptive Card shows the title, the warning when there is one, the facts when there
  // are some, the text when it is not empty, then the button. A card's texts are Markdown: the
  // caller has escaped what came from Salesforce or a visitor.
  std::string Encode(NoticeFormat format = NoticeFormat::Connector) const;
  // Posts the notice, awaited; true when the webhook took it: the body "1" for a connector,
  // any 2xx status for Workflows.
  boost::asio::awaitable<bool> postTeamsMessage(const std::string& URL, outbound::Transport& transport,
                                                NoticeFormat format = NoticeFormat::Connector) const;
};

// Which failures of one try are written to the log: all of them (the first try), or only a
// permanent refusal (the outbox's retries, which report the rest in their own lines).
enum class FailureLog { All, PermanentOnly };

// One try of an encoded notice, bounded by `timeout` when given; it follows a redirect only
// within the webhook's origin (scheme, host and port), since the notice names a customer. A failure is logged as the
// first try always has: "[ERROR] Post ..." when nothing came back, or the line with the
// status followed by the reply body. The reason in the result never holds the webhook's path.
// Awaited on the calling coroutine's io_context: a page's I/O thread for the first try, the
// outbox's own for the retries.
boost::asio::awaitable<TryResult> PostNotice(const Webhook& webhook, const std::string& body, NoticeFormat format,
                                             outbound::Transport& transport,
                                             std::optional<std::chrono::milliseconds> timeout, FailureLog failureLog);

// "Le client <name> souhaite automatiser son reboot !"
std::string NoticeTitle(std::string_view accountName);

// The card's title, which fits the choice: NoticeTitle, or for a customer who chose no
// strategy "Le client <name> ne souhaite pas de redémarrage automatique". `accountName` is
// Markdown already.
std::string CardTitle(std::string_view accountName, bool noStrategy);

// "Attention : ce choix n'a pas été enregistré dans Salesforce (<reason>)."
std::string NotRecordedWarning(std::string_view reason);

// The line that tells the staff what became of the choice: none for a choice recorded at once,
// NotRecordedWarning for one refused or given up, "En attente : ..." for one kept until
// Salesforce takes it, and "Enregistré dans Salesforce ..." for one written since.
std::string RecordingWarning(Recording recording, std::string_view reason);

}  // namespace pw::teams
