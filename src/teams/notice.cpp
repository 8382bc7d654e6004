#include "teams/notice.hpp"

#include <boost/url/parse.hpp>

#include "salesforce/account_template.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"
#include "support/url_text.hpp"

namespace pw::teams {
namespace {

// `text` without the webhook's secret parts: the whole URL becomes its address, and its path
// and query go.
std::string withoutWebhookSecrets(std::string text, const std::string& URL, std::string_view address) {
  log::Redact(text, URL, address);
  if (auto parsed = boost::urls::parse_uri_reference(URL)) {
    std::string_view path = parsed->encoded_path();
    if (path.size() > 1) log::Redact(text, path, "");
    log::Redact(text, parsed->encoded_query(), "");
  }
  return text;
}

}  // namespace

std::string RedactedAddress(std::string_view url) {
  return url::SchemeHostPort(url).value_or("(unparsable URL)");
}

std::string NoticeTitle(std::string_view accountName) {
  std::string title = "Le client ";
  title += accountName;
  title += " souhaite automatiser son reboot !";
  return title;
}

std::string msftTeamsMessage::Encode(NoticeFormat format) const {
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
  body += "},{\"type\":\"TextBlock\",\"wrap\":true,\"text\":";
  json::AppendString(body, Text);
  body += "}]}}]}";
  return body;
}

boost::asio::awaitable<bool> msftTeamsMessage::postTeamsMessage(const std::string& URL, http::Transport& transport,
                                                                NoticeFormat format) const {
  std::string address = RedactedAddress(URL);
  // A webhook that cannot be reached must not stop the service: the customer's choice is
  // already stored, and every other customer would lose the page. The failure is logged.
  auto fail = [&](const std::string& text) {
    log::Println("[ERROR]", "Post \"" + address + "\": " + withoutWebhookSecrets(text, URL, address));
    return false;
  };
  if (auto valid = http::CheckUrl(URL); !valid) co_return fail(valid.error().text);

  http::Request request;
  request.method = "POST";
  request.url = URL;
  request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  request.body = Encode(format);
  Result<http::Response> sent = co_await transport.SendAsync(request);
  if (!sent) co_return fail(sent.error().text);
  const http::Response& reply = *sent;  // a read failure keeps the bytes read so far
  bool success = reply.status >= 200 && reply.status <= 299;
  bool delivered = format == NoticeFormat::Connector ? reply.body == "1" : success;
  // Teams reports a failure that comes after it took the request ("Webhook message delivery
  // failed with error: ...") with status 200: staff would never hear of the choice, so a
  // connector's 2xx reply other than "1" is logged like a refused one.
  bool silentFailure = format == NoticeFormat::Connector && success && !delivered;
  if (!success || silentFailure) {
    log::Printf("Erreur pour la requete POST vers '%v' code de retour HTTP : %v\n", address, reply.status);
    // Teams may quote the webhook's address in its reply.
    log::Println(log::ReplyExcerpt(withoutWebhookSecrets(reply.body, URL, address)));
  }
  co_return delivered;
}

boost::asio::awaitable<bool> SendTeamsNotif(const std::string& URL, const salesforce::Account& MyAccount,
                                            const tmpl::TemplateSet& tpl, http::Transport& transport,
                                            NoticeFormat format) {
  std::string buf;
  if (!tpl.Execute("teams-message", tmpl::Value(MyAccount), buf, tmpl::Escape::Text)) co_return false;
  msftTeamsMessage notice{NoticeTitle(MyAccount.Name), std::move(buf)};
  co_return co_await notice.postTeamsMessage(URL, transport, format);
}

}  // namespace pw::teams
