// The connection to one Salesforce organisation: the SOAP login that opens a session,
// and the REST record exchanges authorised by that session.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "salesforce_client/api_usage.hpp"
#include "salesforce_client/jwt.hpp"
#include "salesforce_client/record.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace pw::salesforce_client {

using Deadline = std::chrono::steady_clock::time_point;

// Every log line of the client starts with this tag.
inline constexpr std::string_view kLogTag = "[salesforce]";

// The error made from a Salesforce reply that reports failure.
struct SalesforceAPIError {
  std::string text;  // what a log line shows for this error
  unsigned status = 0;
  std::string errorCode;
  std::string errorMessage;
};

// Turns a failed reply into an error: a JSON list of errors, a SOAP fault, or the body itself.
SalesforceAPIError ParseAPIError(unsigned status, std::string_view body);

// Whether a REST error code says that the same request may succeed later: the org's read-only
// maintenance, its request limits, a record locked by another write, a server unavailable.
bool PassingAPIError(std::string_view errorCode);

// A record that the service reads holds a few short fields: a reply beyond this is no record of
// ours, and holding many such at once would fill the memory.
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;

class SalesforceClient {
 public:
  // The three ways of signing in, awaited on the calling coroutine's io_context (the
  // session's sign-in thread); the client must stay alive until the sign-in ends. On success
  // the client holds the session (a SOAP session id or an OAuth access token) and is only read
  // afterwards. A failure of kind Refused is a final refusal (the credentials, the user, the app:
  // sign_in_answers.hpp lists Salesforce's answers); any other failure (transport, 429, 5xx, a
  // rate limit, a reply that is not a login reply) may pass.
  // The SOAP login with user name, password and security token.
  boost::asio::awaitable<Result<void>> LoginWithPassword(std::string user, std::string password,
                                                         std::string securityToken);
  // OAuth client credentials: the app's consumer key (the client id) and secret.
  boost::asio::awaitable<Result<void>> LoginWithClientCredentials(std::string clientSecret);
  // OAuth JWT bearer: an assertion naming `user`, signed with the app's certificate key.
  boost::asio::awaitable<Result<void>> LoginWithJWT(
      std::string user, PrivateKey key, std::string audience,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // The base of the REST data interface for a resource path.
  std::string DataURL(std::string_view path) const;
  // The record exchanges are awaited on the calling coroutine's I/O thread. One with a
  // deadline ends by then at the latest (its connection closed) as a failed exchange.
  // A failure of kind SessionRefused means Salesforce refused the session itself (401
  // INVALID_SESSION_ID): it has ended at Salesforce's side, and only a new login helps. Kind
  // NotFound is Salesforce's 404 (no such record); kind Transport an exchange that brought
  // nothing usable back.
  // Reads one record, only the `fields` named when some are (comma-separated, as in
  // "Id,Name"); on failure the reason is already logged. A reply over kMaxRecordBytes is a
  // failed exchange, as one that never came.
  boost::asio::awaitable<Result<SalesforceRecord>> FetchRecord(std::string_view objectType, std::string_view id,
                                                               std::optional<Deadline> deadline = std::nullopt,
                                                               std::string_view fields = {}) const;
  // Writes the record's fields; succeeds when Salesforce accepted the update (a failure is
  // logged). A write, once sent, runs to its end under the exchange bounds: it has no deadline.
  boost::asio::awaitable<Result<void>> UpdateRecord(const SalesforceRecord& record) const;

  // Every REST reply's report of the organisation's API usage goes to `usage`.
  void ReportAPIUsageTo(std::shared_ptr<APIUsage> usage) { usage_ = std::move(usage); }

  const std::string& SessionID() const { return sessionID_; }
  const std::string& InstanceURL() const { return instanceURL_; }
  const std::string& APIVersion() const { return apiVersion_; }

 private:
  // Posts a token request and takes the grant. The secrets in `body` are registered with the
  // log's redactor beforehand: they never reach the log, even when the endpoint echoes them.
  boost::asio::awaitable<Result<void>> requestToken(std::string body, std::string who);
  // Takes the instance that a login named; the base of its data URLs is checked here, once.
  void setInstance(std::string instanceURL);
  // The authorised request (sendChecked) for DataURL(path), where `path` holds only unreserved characters, escapes
  // and "/", and a query of unreserved characters, "=", "&" and ",": the URL is then as valid
  // as its base, which setInstance checked.
  boost::asio::awaitable<Result<std::string>> sendData(const std::string& method, std::string_view path,
                                                       std::optional<std::string> body,
                                                       std::optional<Deadline> deadline = std::nullopt,
                                                       std::size_t maxReply = outbound::kMaxReplyBytes) const;
  // The one authorised request that every record exchange goes through, for a URL already known
  // to be valid: the session's bearer, the usage report, the metrics, and the reply's failure
  // judged (SessionRefused, NotFound, Transport); the body of a 2xx reply, or the failure.
  boost::asio::awaitable<Result<std::string>> sendChecked(const std::string& method, const std::string& url,
                                                          std::optional<std::string> body,
                                                          std::optional<Deadline> deadline,
                                                          std::size_t maxReply = outbound::kMaxReplyBytes) const;
  friend SalesforceClient NewSalesforceClient(std::string_view, std::string_view, std::string_view,
                                              std::shared_ptr<outbound::Transport>);
  std::string sessionID_;
  std::string userName_;
  std::string clientID_;
  std::string apiVersion_;
  std::string baseURL_;
  std::string instanceURL_;
  Result<void> dataBaseValid_;  // CheckURL of DataURL(""), for instanceURL_ as it is
  std::shared_ptr<outbound::Transport> http_;
  std::shared_ptr<APIUsage> usage_;
};

// Makes a client that is not logged in yet. One trailing "/" of the base URL is dropped.
SalesforceClient NewSalesforceClient(std::string_view baseURL, std::string_view clientID, std::string_view apiVersion,
                                     std::shared_ptr<outbound::Transport> transport);

// The instance URL from a login's server URL: scheme "://" host[:port], or
// "Failed to parse URL input" when the server URL is no URL.
std::string InstanceURLFrom(std::string_view serverURL);

// The SOAP login request body for the given (unescaped) values.
std::string LoginRequestBody(std::string_view clientID, std::string_view user, std::string_view password,
                             std::string_view securityToken);

}  // namespace pw::salesforce_client
