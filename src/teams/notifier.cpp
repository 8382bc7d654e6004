#include "teams/notifier.hpp"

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
    : format_(format), outbox_(withWebhook(std::move(outbox), url, std::move(transport))) {}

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
  // The try and the spool's writes run on the outbox's thread; the page goes on once the notice
  // is delivered, refused, or safe on disk.
  co_return co_await outbox_.SendFirst(message.Encode(format_), format_, std::move(notice.accountID),
                                       std::move(notice.choice));
}

}  // namespace pw::teams
