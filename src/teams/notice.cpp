#include "teams/notice.hpp"

#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"

namespace pw::teams {

std::string NoticeTitle(std::string_view accountName) {
  std::string title = "Le client ";
  title += accountName;
  title += " souhaite automatiser son reboot !";
  return title;
}

std::string CardTitle(std::string_view accountName, bool noStrategy) {
  if (!noStrategy) return NoticeTitle(accountName);
  std::string title = "Le client ";
  title += accountName;
  title += " ne souhaite pas de red\xC3\xA9marrage automatique";
  return title;
}

std::string NotRecordedWarning(std::string_view reason) {
  std::string text = "Attention : ce choix n'a pas \xC3\xA9t\xC3\xA9 enregistr\xC3\xA9 dans Salesforce (";
  text += reason;
  text += ").";
  return text;
}

std::string RecordingWarning(Recording recording, std::string_view reason) {
  switch (recording) {
    case Recording::Recorded: return {};
    case Recording::NotRecorded:
    case Recording::GivenUp: return NotRecordedWarning(reason);
    case Recording::Pending: {
      std::string text = "En attente : Salesforce ne peut pas enregistrer ce choix pour le moment (";
      text += reason;
      text += "). Il sera enregistr\xC3\xA9 d\xC3\xA8s que Salesforce le permettra.";
      return text;
    }
    case Recording::RecordedLate:
      return "Enregistr\xC3\xA9 dans Salesforce : ce choix, en attente jusqu'ici, est maintenant enregistr\xC3\xA9.";
  }
  return {};
}

std::string TeamsMessage::Encode(NoticeFormat format) const {
  std::string body;
  if (format == NoticeFormat::Connector) {
    body = "{\"title\":";
    json::AppendString(body, Title);
    body += ",\"text\":";
    json::AppendString(body, Text);
    body += '}';
    return body;
  }
  // Adaptive Card 1.4 is the newest version that every Teams client renders.
  body =
      "{\"type\":\"message\",\"attachments\":[{\"contentType\":\"application/vnd.microsoft.card.adaptive\","
      "\"contentUrl\":null,\"content\":{\"$schema\":\"http://adaptivecards.io/schemas/adaptive-card.json\","
      "\"type\":\"AdaptiveCard\",\"version\":\"1.4\",\"body\":[{\"type\":\"TextBlock\",\"size\":\"Medium\","
      "\"weight\":\"Bolder\",\"wrap\":true,\"text\":";
  json::AppendString(body, Title);
  if (!Warning.empty()) {
    body += "},{\"type\":\"TextBlock\",\"wrap\":true,\"weight\":\"Bolder\",\"color\":\"Attention\",\"text\":";
    json::AppendString(body, Warning);
  }
  if (!Facts.empty()) {
    body += "},{\"type\":\"FactSet\",\"facts\":[";
    for (std::size_t i = 0; i < Facts.size(); ++i) {
      body += i == 0 ? "{\"title\":" : ",{\"title\":";
      json::AppendString(body, Facts[i].first);
      body += ",\"value\":";
      json::AppendString(body, Facts[i].second);
      body += '}';
    }
    body += ']';
  }
  // An empty TextBlock is an element with nothing to show, which card validators warn of.
  if (!Text.empty()) {
    body += "},{\"type\":\"TextBlock\",\"wrap\":true,\"text\":";
    json::AppendString(body, Text);
  }
  body += "}]";
  if (!RecordURL.empty()) {
    body += ",\"actions\":[{\"type\":\"Action.OpenUrl\",\"title\":\"Ouvrir dans Salesforce\",\"url\":";
    json::AppendString(body, RecordURL);
    body += '}';
    body += ']';
  }
  body += "}}]}";
  return body;
}

namespace {

outbound::OutgoingRequest noticeRequest(const std::string& URL, const std::string& body,
                                        std::optional<std::chrono::milliseconds> timeout) {
  outbound::OutgoingRequest request;
  request.method = "POST";
  request.url = URL;
  request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  request.body = body;
  request.redirects = outbound::Redirects::SameOrigin;
  request.timeout = timeout;
  return request;
}

// Judges one try and writes its log lines. A webhook that cannot be reached must not stop
// the service: the customer's choice is already stored, and every other customer would
// lose the page. The failure is logged.
TryResult judged(const Webhook& webhook, const Result<outbound::Reply>& sent, NoticeFormat format,
                 FailureLog failureLog) {
  const std::string& address = webhook.Address();
  TryResult result = ClassifyReply(sent, format);
  result.reason = webhook.Scrubbed(std::move(result.reason));
  bool logged = failureLog == FailureLog::All || result.outcome == TryOutcome::Permanent;
  if (!sent) {
    if (logged) log::Error("[ERROR]", "Post \"" + address + "\": " + result.reason);
    return result;
  }
  const outbound::Reply& reply = *sent;  // a read failure keeps the bytes read so far
  bool success = reply.status >= 200 && reply.status <= 299;
  // Teams reports a failure that comes after it took the request ("Webhook message delivery
  // failed with error: ...") with status 200: staff would never hear of the choice, so a
  // connector's 2xx reply other than "1" is logged like a refused one.
  bool silentFailure = format == NoticeFormat::Connector && success && result.outcome != TryOutcome::Delivered;
  if ((!success || silentFailure) && logged) {
    log::Errorf("Erreur pour la requete POST vers '%v' code de retour HTTP : %v\n", address, reply.status);
    log::Error(webhook.Scrubbed(log::ReplyExcerpt(reply.body)));
  }
  return result;
}

// A webhook URL that does not parse is a permanent refusal, always logged.
std::optional<TryResult> invalidURL(const Webhook& webhook) {
  auto valid = outbound::CheckURL(webhook.URL());
  if (valid) return std::nullopt;
  TryResult result{TryOutcome::Permanent, valid.error().text, {}};
  log::Error("[ERROR]", "Post \"" + webhook.Address() + "\": " + result.reason);
  return result;
}

}  // namespace

boost::asio::awaitable<TryResult> PostNotice(const Webhook& webhook, const std::string& body, NoticeFormat format,
                                             outbound::Transport& transport,
                                             std::optional<std::chrono::milliseconds> timeout, FailureLog failureLog) {
  if (auto invalid = invalidURL(webhook)) co_return *invalid;
  Result<outbound::Reply> sent = co_await transport.SendAsync(noticeRequest(webhook.URL(), body, timeout));
  co_return judged(webhook, sent, format, failureLog);
}

boost::asio::awaitable<bool> TeamsMessage::postTeamsMessage(const std::string& URL, outbound::Transport& transport,
                                                            NoticeFormat format) const {
  const Webhook webhook(URL);
  TryResult result = co_await PostNotice(webhook, Encode(format), format, transport, std::nullopt, FailureLog::All);
  co_return result.outcome == TryOutcome::Delivered;
}

}  // namespace pw::teams
