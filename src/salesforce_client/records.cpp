#include <boost/json/parse.hpp>

#include "salesforce_client/client.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"
#include "support/metrics.hpp"
#include "support/percent_encoding.hpp"

namespace pw::sf {
namespace {

// The type and the id are each one path segment: every byte but the unreserved ones is
// escaped, so that an id from a request path ("?", "#", "/") can never leave its segment.
std::string resourcePath(std::string_view objectType, std::string_view id) {
  return "sobjects/" + url::PercentEncode(objectType) + "/" + url::PercentEncode(id);
}

// Salesforce holds every number as a double; so does the record.
void numbersAsDoubles(boost::json::value& v) {
  if (v.is_int64()) {
    v = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    v = static_cast<double>(v.get_uint64());
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) numbersAsDoubles(e);
  } else if (v.is_object()) {
    for (auto& m : v.get_object()) numbersAsDoubles(m.value());
  }
}

}  // namespace

std::string SalesforceClient::DataURL(std::string_view path) const {
  std::string url = instanceURL_ + "/services/data/v";
  for (char c : apiVersion_) {
    if (c != 'v') url += c;  // "v51.0" and "51.0" name the same version
  }
  url += '/';
  url += path;
  return url;
}

boost::asio::awaitable<AuthorizedReply> SalesforceClient::SendAuthorized(const std::string& method,
                                                                         const std::string& url,
                                                                         std::optional<std::string> body,
                                                                         std::optional<Deadline> deadline) const {
  AuthorizedReply reply;
  if (auto valid = http::CheckUrl(url); !valid) {
    reply.error = valid.error();
    co_return reply;
  }
  http::Request request{method, url, {{"Authorization", "Bearer " + sessionId_}, {"Content-Type", "application/json"}},
                        std::move(body), http::Redirects::NoDowngrade, deadline};
  auto started = std::chrono::steady_clock::now();
  Result<http::Response> sent = co_await http_->SendAsync(request);
  metrics::CountSalesforce(method == "GET" ? metrics::SalesforceExchange::Read : metrics::SalesforceExchange::Write,
                           sent, started);
  if (!sent) {
    reply.error = sent.error();
    co_return reply;
  }
  http::Response& response = *sent;
  if (response.status >= 200 && response.status <= 299) {
    reply.body = std::move(response.body);
    if (response.readError) reply.error = response.readError;
    co_return reply;
  }
  log::Println(LogTag, "request failed,", response.status);
  SalesforceAPIError apiError = ParseAPIError(response.status, response.body);
  log::Println(LogTag, "Failed resp.body: ", log::ReplyExcerpt(response.body));
  reply.sessionRefused = response.status == 401 && apiError.errorCode == "INVALID_SESSION_ID";
  // Salesforce also answers so when the app lacks the "api" scope or an IP rule refuses the
  // session: a new session would be refused the same way, so none is sought.
  if (reply.sessionRefused && apiError.errorMessage.find("not valid for use with the REST API") != std::string::npos) {
    log::Println(LogTag, "the session is not valid for the REST API: the app needs the \"api\" scope and an IP"
                         " range that admits this service; not signing in again");
    reply.sessionRefused = false;
  }
  reply.error = Error{std::move(apiError.text)};
  co_return reply;
}

boost::asio::awaitable<std::optional<SalesforceRecord>> SalesforceClient::FetchRecord(
    std::string_view objectType, std::string_view id, bool* sessionRefused, std::optional<Deadline> deadline) const {
  if (objectType.empty()) co_return std::nullopt;
  if (id.empty()) {
    log::Println(LogTag, "object id not found.");
    co_return std::nullopt;
  }
  SalesforceRecord record = NewRecord(objectType);
  AuthorizedReply reply =
      co_await SendAuthorized("GET", DataURL(resourcePath(objectType, id)), std::nullopt, deadline);
  if (sessionRefused) *sessionRefused = reply.sessionRefused;
  if (reply.error) {
    log::Println(LogTag, "http request failed,", reply.error->text);
    co_return std::nullopt;
  }
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::json::value parsed = boost::json::parse(reply.body, ec, {}, options);
  if (!ec && !parsed.is_object() && !parsed.is_null()) ec = boost::json::error::not_object;
  if (ec) {
    log::Println(LogTag, "json decode failed,", ec.message());
    co_return std::nullopt;
  }
  if (parsed.is_null()) {
    record.fields().clear();  // the literal null empties the record, "attributes" included
    co_return record;
  }
  for (auto& member : parsed.get_object()) {
    numbersAsDoubles(member.value());
    record.SetField(member.key(), std::move(member.value()));
  }
  co_return record;
}

boost::asio::awaitable<bool> SalesforceClient::UpdateRecord(const SalesforceRecord& record,
                                                            bool* sessionRefused) const {
  std::string objectType = record.ObjectType();
  std::string id = record.RecordId();
  if (objectType.empty() || id.empty()) co_return false;
  AuthorizedReply reply =
      co_await SendAuthorized("PATCH", DataURL(resourcePath(objectType, id)), record.UpdateBody());
  if (sessionRefused) *sessionRefused = reply.sessionRefused;
  if (reply.error) {
    log::Println(LogTag, "failed to process http request,", reply.error->text);
    co_return false;
  }
  log::Println(log::ReplyExcerpt(reply.body));
  co_return true;
}

}  // namespace pw::sf
