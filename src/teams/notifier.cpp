#include "teams/notifier.hpp"

#include "teams/markdown_escape.hpp"
#include "teams/notice.hpp"

namespace pw::teams {
namespace {

OutboxOptions withWebhook(OutboxOptions options, const std::string& url,
                          std::shared_ptr<outbound::Transport> transport) {
  options.url = url;
  options.transport = std::move(transport);
  return options;
}

constexpr std::string_view kNoSchedule = "aucune";

}  // namespace

std::string RecordURLFromPattern(std::string_view pattern, std::string_view accountID) {
  constexpr std::string_view kID = "{id}";
  std::string url;
  std::size_t at = pattern.find(kID);
  if (at == std::string_view::npos) return std::string(pattern) + std::string(accountID);
  while (at != std::string_view::npos) {
    url += pattern.substr(0, at);
    url += accountID;
    pattern.remove_prefix(at + kID.size());
    at = pattern.find(kID);
  }
  url += pattern;
  return url;
}

Notifier::Notifier(const std::string& url, NoticeFormat format, std::shared_ptr<outbound::Transport> transport,
                   OutboxOptions outbox, std::string recordURLPattern)
    : format_(format),
      recordURLPattern_(std::move(recordURLPattern)),
      outbox_(withWebhook(std::move(outbox), url, std::move(transport))) {}

TeamsMessage Notifier::card(const Notice& notice) const {
  const std::string name = EscapeMarkdown(notice.accountName);
  TeamsMessage message;
  message.Title = CardTitle(name, notice.noStrategy);
  message.Warning = RecordingWarning(notice.recording, EscapeMarkdown(notice.reason));
  message.Facts = {
      {"Client", name},
      {"Compte Salesforce", EscapeMarkdown(notice.accountID)},
      {"Plage pr\xC3\xA9"
       "c\xC3\xA9"
       "dente",
       notice.previous.empty() ? std::string(kNoSchedule) : EscapeMarkdown(notice.previous)},
      {"Nouvelle plage", EscapeMarkdown(notice.choice)},
  };
  message.Text = MarkdownLines(notice.cardText);
  message.RecordURL =
      recordURLPattern_.empty() ? notice.recordURL : RecordURLFromPattern(recordURLPattern_, notice.accountID);
  return message;
}

boost::asio::awaitable<bool> Notifier::Send(Notice notice) {
  TeamsMessage message;
  if (format_ == NoticeFormat::Workflows) {
    message = card(notice);
  } else {
    message.Title = NoticeTitle(notice.accountName);
    message.Text = std::move(notice.text);
    // A connector shows no warning line: a notice other than the one it always had tells the
    // choice's fate in its text.
    if (notice.recording == Recording::RecordedLate || notice.recording == Recording::GivenUp) {
      message.Text += "\n\n" + RecordingWarning(notice.recording, notice.reason);
    }
  }
  // The try and the spool's writes run on the outbox's thread; the page goes on once the notice
  // is delivered, refused, or safe on disk.
  co_return co_await outbox_.SendFirst(message.Encode(format_), format_, std::move(notice.accountID),
                                       std::move(notice.choice));
}

}  // namespace pw::teams
