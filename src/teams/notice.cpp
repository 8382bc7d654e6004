#include "teams/notice.hpp"

#include <boost/url/parse.hpp>

#include "salesforce/account_template.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/url_text.hpp"

namespace pw::teams {
namespace {

// Removes every occurrence of `secret` from `text`.
void scrub(std::string& text, std::string_view secret, std::string_view replacement) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + replacement.size())) {
    text.replace(at, secret.size(), replacement);
  }
}

// `text` without the webhook's secret parts: the whole URL becomes its address, and its path
// and query go.
std::string withoutWebhookSecrets(std::string text, const std::string& URL, std::string_view address) {
  scrub(text, URL, address);
  if (auto parsed = boost::urls::parse_uri_reference(URL)) {
    std::string_view path = parsed->encoded_path();
    if (path.size() > 1) scrub(text, path, "");
    scrub(text, parsed->encoded_query(), "");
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

bool msftTeamsMessage::postTeamsMessage(const std::string& URL, http::Transport& transport, NoticeFormat format) const {
  std::string address = RedactedAddress(URL);
  // A webhook that cannot be reached must not stop the service: the customer's choice is
  // already stored, and every other customer would lose the page. The failure is logged.
  auto fail = [&](const std::string& text) {
    log::Println("[ERROR]", "Post \"" + address + "\": " + withoutWebhookSecrets(text, URL, address));
    return false;
  };
  if (auto valid = http::CheckUrl(URL); !valid) return fail(valid.error().text);

  http::Request request{"POST", URL, {{"Content-Type", "application/json; charset=utf-8"}}, Encode(format)};
  Result<http::Response> sent = transport.Send(request);
  if (!sent) return fail(sent.error().text);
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
    log::Println(withoutWebhookSecrets(reply.body, URL, address));
  }
  return delivered;
}

bool SendTeamsNotif(const std::string& URL, const salesforce::Account& MyAccount, const tmpl::TemplateSet& tpl,
                    http::Transport& transport, NoticeFormat format) {
  std::string buf;
  if (!tpl.Execute("teams-message", tmpl::Value(MyAccount), buf, tmpl::Escape::Text)) return false;
  msftTeamsMessage notice{NoticeTitle(MyAccount.Name), std::move(buf)};
  return notice.postTeamsMessage(URL, transport, format);
}

}  // namespace pw::teams
