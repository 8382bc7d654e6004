#include "salesforce_client/client.hpp"
#include "salesforce_client/token_reply.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"
#include "support/percent_encoding.hpp"
#include "support/url_text.hpp"

namespace pw::salesforce_client {
namespace {

// Salesforce takes an assertion that is valid for up to three minutes.
constexpr std::chrono::minutes kAssertionLifetime{3};

}  // namespace

Result<void> SalesforceClient::LoginWithClientCredentials(const std::string& clientSecret) {
  return requestToken(
      TokenRequestBody(
          {{"grant_type", "client_credentials"}, {"client_id", clientId_}, {"client_secret", clientSecret}}),
      {clientSecret}, "Client " + clientId_);
}

Result<void> SalesforceClient::LoginWithJWT(const std::string& user, const PrivateKey& key, const std::string& audience,
                                            std::chrono::system_clock::time_point now) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>((now + kAssertionLifetime).time_since_epoch()).count();
  Result<std::string> assertion = JWTAssertion(JWTClaims{clientId_, user, audience, exp}, key);
  if (!assertion) {
    log::Println(kLogTag, "error occurred creating request,", assertion.error().text);
    return Error{assertion.error().text, ErrorKind::Refused};
  }
  return requestToken(
      TokenRequestBody({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *assertion}}),
      {*assertion}, "User " + user);
}

Result<void> SalesforceClient::requestToken(const std::string& body, std::initializer_list<std::string_view> secrets,
                                            const std::string& who) {
  http::OutgoingRequest request;
  request.method = "POST";
  request.url = baseURL_ + "/services/oauth2/token";
  if (!url::SecureOrLoopback(request.url)) {
    log::Println(kLogTag,
                 "refusing to sign in over plain http: SALESFORCE_URL must be https (http only on a loopback host)");
    return Error{"SALESFORCE_URL is not https", ErrorKind::Refused};
  }
  if (auto valid = http::CheckUrl(request.url); !valid) {
    log::Println(kLogTag, "error occurred creating request,", valid.error().text);
    return Error{valid.error().text, ErrorKind::Refused};
  }
  request.body = body;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.redirects = http::Redirects::SameOrigin;

  Result<http::Reply> sent = http_->Send(request);
  if (!sent) {
    log::Println(kLogTag, "error occurred submitting request,", sent.error().text);
    return sent.error();
  }
  Result<TokenGrant> grant =
      sent->readError ? Result<TokenGrant>(Error{"error occurred reading response data, " + sent->readError->text,
                                                 ErrorKind::Transport})
                      : ReadTokenReply(sent->status, sent->body);
  if (!grant) {
    std::string line = grant.error().text;
    for (std::string_view secret : secrets) {
      log::Redact(line, secret);
      log::Redact(line, url::PercentEncode(secret));
    }
    log::Println(kLogTag, line);
    return Error{std::move(line), grant.error().kind};
  }
  sessionId_ = std::move(grant->accessToken);
  instanceURL_ = InstanceURLFrom(grant->instanceURL);
  log::Println(kLogTag, who, "authenticated.");
  return {};
}

}  // namespace pw::salesforce_client
