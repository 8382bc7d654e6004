#include <boost/json/parse.hpp>

#include "salesforce_client/client.hpp"
#include "support/log.hpp"
#include "support/metrics.hpp"
#include "support/url_text.hpp"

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

AuthorizedReply SalesforceClient::SendAuthorized(const std::string& method, const std::string& url,
                                                 std::optional<std::string> body) const {
  AuthorizedReply reply;
  if (auto valid = http::CheckUrl(url); !valid) {
    reply.error = valid.error();
    return reply;
  }
  http::Request request{method, url, {{"Authorization", "Bearer " + sessionId_}, {"Content-Type", "application/json"}},
                        std::move(body)};
  auto started = std::chrono::steady_clock::now();
  Result<http::Response> sent = http_->Send(request);
  metrics::CountSalesforce(method == "GET" ? metrics::SalesforceExchange::Read : metrics::SalesforceExchange::Write,
                           sent, started);
  if (!sent) {
    reply.error = sent.error();
    return reply;
  }
  http::Response& response = *sent;
  if (response.status >= 200 && response.status <= 299) {
    reply.body = std::move(response.body);
    if (response.readError) reply.error = response.readError;
    return reply;
  }
  log::Println(LogTag, "request failed,", response.status);
  SalesforceAPIError apiError = ParseAPIError(response.status, response.body);
  log::Println(LogTag, "Failed resp.body: ", response.body);
  reply.sessionRefused = response.status == 401 && apiError.errorCode == "INVALID_SESSION_ID";
  reply.error = Error{std::move(apiError.text)};
  return reply;
}

std::optional<SalesforceRecord> SalesforceClient::FetchRecord(std::string_view objectType, std::string_view id,
                                                              bool* sessionRefused) const {
  if (objectType.empty()) return std::nullopt;
  if (id.empty()) {
    log::Println(LogTag, "object id not found.");
    return std::nullopt;
  }
  SalesforceRecord record = NewRecord(objectType);
  AuthorizedReply reply = SendAuthorized("GET", DataURL(resourcePath(objectType, id)), std::nullopt);
  if (sessionRefused) *sessionRefused = reply.sessionRefused;
  if (reply.error) {
    log::Println(LogTag, "http request failed,", reply.error->text);
    return std::nullopt;
  }
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::json::value parsed = boost::json::parse(reply.body, ec, {}, options);
  if (!ec && !parsed.is_object() && !parsed.is_null()) ec = boost::json::error::not_object;
  if (ec) {
    log::Println(LogTag, "json decode failed,", ec.message());
    return std::nullopt;
  }
  if (parsed.is_null()) {
    record.fields().clear();  // the literal null empties the record, "attributes" included
    return record;
  }
  for (auto& member : parsed.get_object()) {
    numbersAsDoubles(member.value());
    record.SetField(member.key(), std::move(member.value()));
  }
  return record;
}

bool SalesforceClient::UpdateRecord(const SalesforceRecord& record, bool* sessionRefused) const {
  std::string objectType = record.ObjectType();
  std::string id = record.RecordId();
  if (objectType.empty() || id.empty()) return false;
  AuthorizedReply reply = SendAuthorized("PATCH", DataURL(resourcePath(objectType, id)), record.UpdateBody());
  if (sessionRefused) *sessionRefused = reply.sessionRefused;
  if (reply.error) {
    log::Println(LogTag, "failed to process http request,", reply.error->text);
    return false;
  }
  log::Println(reply.body);
  return true;
}

}  // namespace pw::sf
