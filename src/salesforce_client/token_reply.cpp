#include "salesforce_client/token_reply.hpp"

#include <boost/json/parse.hpp>

#include "salesforce_client/sign_in_answers.hpp"
#include "support/log_text.hpp"
#include "support/percent_encoding.hpp"
#include "support/redactor.hpp"
#include "support/url_text.hpp"

namespace pw::salesforce_client {
namespace {

constexpr std::size_t kUnexpectedReplyExcerpt = 200;

std::string member(const boost::json::object& object, std::string_view name) {
  const boost::json::value* v = object.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

Error unexpected(unsigned status, std::string_view body, std::string_view accessToken = {}) {
  std::string excerpt = log::ReplyExcerpt(body, kUnexpectedReplyExcerpt);
  log::Redact(excerpt, accessToken);
  return Error{"token request failed, status " + std::to_string(status) + ", unexpected reply: " + excerpt};
}

}  // namespace

Result<TokenGrant> ReadTokenReply(unsigned status, std::string_view body) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  if (ec || !parsed.is_object()) return unexpected(status, body);
  const boost::json::object& object = parsed.get_object();

  if (status != 200) {
    std::string error = member(object, "error");
    if (error.empty() || status >= 500) return unexpected(status, body, member(object, "access_token"));
    return Error{"token request failed, status " + std::to_string(status) + ", " + log::ReplyExcerpt(error) + ": " +
                     log::ReplyExcerpt(member(object, "error_description")),
                 TokenRefusalKind(status, error)};
  }
  TokenGrant grant{member(object, "access_token"), member(object, "instance_url")};
  if (grant.accessToken.empty() || grant.instanceURL.empty()) {
    return Error{"token reply without access_token or instance_url"};
  }
  if (!url::SecureOrLoopback(grant.instanceURL)) {
    return Error{"token reply refused: instance_url " +
                 log::Escaped(url::SchemeHostPort(grant.instanceURL).value_or("(no URL)")) +
                 " is neither https nor on a loopback host"};
  }
  return grant;
}

std::string TokenRequestBody(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += name;
    body += '=';
    body += url::PercentEncode(value);
  }
  return body;
}

}  // namespace pw::salesforce_client
