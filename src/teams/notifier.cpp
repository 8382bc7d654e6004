#include "teams/notifier.hpp"

#include "metrics/metrics.hpp"
#include "teams/notice.hpp"

namespace pw::teams {
namespace {

OutboxOptions withWebhook(OutboxOptions options, const std::string& url,
                          std::shared_ptr<outbound::Transport> transport) {
  options.url = url;
  options.transport = std::move(transport);
  return options;
}

}  // namespace

Notifier::Notifier(const std::string& url, NoticeFormat format, std::shared_ptr<outbound::Transport> transport,
                   OutboxOptions outbox)
    : webhook_(url),
      format_(format),
      transport_(transport),
      outbox_(withWebhook(std::move(outbox), url, std::move(transport))) {}

boost::asio::awaitable<bool> Notifier::Send(Notice notice) {
  TeamsMessage message;
  message.Title = NoticeTitle(notice.accountName);
  message.Text = std::move(notice.text);
  message.Warning = RecordingWarning(notice.recording, notice.reason);
  // A connector shows no warning line: a notice other than the one it always had tells the
  // choice's fate in its text.
  if (format_ == NoticeFormat::Connector &&
      (notice.recording == Recording::RecordedLate || notice.recording == Recording::GivenUp)) {
    message.Text += "\n\n" + message.Warning;
  }
  std::string body = message.Encode(format_);
  TryResult first = co_await PostNotice(webhook_, body, format_, *transport_, kFirstTryTimeout, FailureLog::All);
  if (first.outcome == TryOutcome::Transient) {
    // The spool's writes (and their fsync) run on the outbox's thread; the page goes on once
    // the notice is safe on disk.
    co_await outbox_.Enqueue(std::move(body), format_, std::move(notice.accountID), std::move(notice.choice), first);
  }
  bool delivered = first.outcome == TryOutcome::Delivered;
  metrics::CountTeamsNotice(delivered);
  co_return delivered;
}

}  // namespace pw::teams
