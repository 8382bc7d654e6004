#include "metrics/metrics.hpp"
#include "salesforce_client/client.hpp"
#include "salesforce_client/token_reply.hpp"
#include "support/log.hpp"
#include "support/redactor.hpp"
#include "support/url_text.hpp"

namespace pw::salesforce_client {
namespace {

// Salesforce takes an assertion that is valid for up to three minutes; half a minute under
// that, a clock a little ahead of Salesforce's still gets the assertion taken.
constexpr std::chrono::seconds kAssertionLifetime{150};

// What the operator fixes in Salesforce when the token endpoint answers with these words.
constexpr std::pair<std::string_view, std::string_view> kRefusalAdvice[] = {
    {"request not supported on this domain",
     "Salesforce takes client credentials only on the org's own domain: set SALESFORCE_URL to its My Domain URL, "
     "https://MYDOMAIN.my.salesforce.com (Setup > My Domain)"},
    {"no client credentials user enabled",
     "the app has no Run As user for client credentials: in Setup, on the External Client App's Policies tab, "
     "enable the Client Credentials Flow and choose the Run As user (API Only, with edit rights on "
     "Server_Patch_Update_Preferences__c)"},
};

// The token requests' bodies, made outside the coroutines: GCC 12 cannot keep a braced list of
// pairs in a coroutine's frame.
std::string clientCredentialsBody(const std::string& clientID, const std::string& clientSecret) {
  return TokenRequestBody(
      {{"grant_type", "client_credentials"}, {"client_id", clientID}, {"client_secret", clientSecret}});
}

std::string jwtBearerBody(const std::string& assertion) {
  return TokenRequestBody({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", assertion}});
}

}  // namespace

boost::asio::awaitable<Result<void>> SalesforceClient::LoginWithClientCredentials(std::string clientSecret) {
  log::AddSecret(clientSecret);
  co_return co_await requestToken(clientCredentialsBody(clientID_, clientSecret), "Client " + clientID_);
}

boost::asio::awaitable<Result<void>> SalesforceClient::LoginWithJWT(std::string user, PrivateKey key,
                                                                    std::string audience,
                                                                    std::chrono::system_clock::time_point now) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>((now + kAssertionLifetime).time_since_epoch()).count();
  Result<std::string> assertion = JWTAssertion(JWTClaims{clientID_, user, audience, exp}, key);
  if (!assertion) {
    log::Error(kLogTag, "error occurred creating request,", assertion.error().text);
    co_return Error{assertion.error().text, ErrorKind::Refused};
  }
  log::AddSessionSecret(*assertion);
  co_return co_await requestToken(jwtBearerBody(*assertion), "User " + user);
}

boost::asio::awaitable<Result<void>> SalesforceClient::requestToken(std::string body, std::string who) {
  outbound::OutgoingRequest request;
  request.method = "POST";
  request.url = baseURL_ + "/services/oauth2/token";
  if (!url::SecureOrLoopback(request.url)) {
    log::Error(kLogTag,
               "refusing to sign in over plain http: SALESFORCE_URL must be https (http only on a loopback host)");
    co_return Error{"SALESFORCE_URL is not https", ErrorKind::Refused};
  }
  if (auto valid = outbound::CheckURL(request.url); !valid) {
    log::Error(kLogTag, "error occurred creating request,", valid.error().text);
    co_return Error{valid.error().text, ErrorKind::Refused};
  }
  request.body = std::move(body);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.redirects = outbound::Redirects::SameOrigin;

  auto started = std::chrono::steady_clock::now();
  Result<outbound::Reply> sent = co_await http_->SendAsync(request);
  metrics::CountSalesforce(metrics::SalesforceExchange::SignIn, sent, started);
  if (!sent) {
    log::Error(kLogTag, "error occurred submitting request,", sent.error().text);
    co_return sent.error();
  }
  Result<TokenGrant> grant =
      sent->readError ? Result<TokenGrant>(Error{"error occurred reading response data, " + sent->readError->text,
                                                 ErrorKind::Transport})
                      : ReadTokenReply(sent->status, sent->body);
  if (!grant) {
    std::string line = grant.error().text;
    log::Scrub(line);
    log::Error(kLogTag, line);
    for (const auto& [words, advice] : kRefusalAdvice) {
      if (line.find(words) != std::string::npos) log::Error(kLogTag, advice);
    }
    co_return Error{std::move(line), grant.error().kind};
  }
  log::AddSessionSecret(grant->accessToken);
  sessionID_ = std::move(grant->accessToken);
  setInstance(InstanceURLFrom(grant->instanceURL));
  log::Println(kLogTag, who, "authenticated.");
  co_return Result<void>{};
}

}  // namespace pw::salesforce_client
