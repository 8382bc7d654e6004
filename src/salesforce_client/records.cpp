#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "metrics/metrics.hpp"
#include "salesforce_client/client.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"
#include "support/percent_encoding.hpp"

namespace pw::salesforce_client {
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

// The record of a reply's JSON object. Its values live in one memory resource of their own that
// goes with the record: a record is read, a few of its fields copied out, and dropped, and the
// resource spares an allocation and a release for each of its strings and objects.
Result<SalesforceRecord> parseRecord(std::string_view objectType, std::string_view reply) {
  constexpr std::size_t kFirstBlock = 4096;
  boost::json::storage_ptr storage = boost::json::make_shared_resource<boost::json::monotonic_resource>(kFirstBlock);
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::json::value parsed = boost::json::parse(reply, ec, storage, options);
  if (!ec && !parsed.is_object() && !parsed.is_null()) ec = boost::json::error::not_object;
  if (ec) {
    log::Error(kLogTag, "json decode failed,", ec.message());
    return Error{"json decode failed, " + ec.message()};
  }
  if (parsed.is_null()) return SalesforceRecord{};  // the literal null empties the record, "attributes" included
  boost::json::object& members = parsed.get_object();
  for (auto& member : members) numbersAsDoubles(member.value());
  // Salesforce writes "attributes" first: its object is then the record as it is. Otherwise the
  // reply's fields go over those of a new record, which keeps its "attributes" first.
  if (!members.empty() && members.begin()->key() == "attributes") return SalesforceRecord(std::move(members));
  SalesforceRecord record = NewRecord(objectType, storage);
  for (auto& member : members) record.SetField(member.key(), std::move(member.value()));
  return record;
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

void SalesforceClient::setInstance(std::string instanceURL) {
  instanceURL_ = std::move(instanceURL);
  dataBaseValid_ = outbound::CheckURL(DataURL(""));
}

boost::asio::awaitable<Result<std::string>> SalesforceClient::sendData(const std::string& method, std::string_view path,
                                                                       std::optional<std::string> body,
                                                                       std::optional<Deadline> deadline,
                                                                       std::size_t maxReply) const {
  // Parsing the whole URL again would cost each record exchange as much as its JSON does.
  if (!dataBaseValid_) co_return dataBaseValid_.error();
  co_return co_await sendChecked(method, DataURL(path), std::move(body), deadline, maxReply);
}

boost::asio::awaitable<Result<std::string>> SalesforceClient::sendChecked(const std::string& method,
                                                                          const std::string& url,
                                                                          std::optional<std::string> body,
                                                                          std::optional<Deadline> deadline,
                                                                          std::size_t maxReply) const {
  outbound::OutgoingRequest request{method,
                                    url,
                                    {{"Authorization", "Bearer " + sessionID_}, {"Content-Type", "application/json"}},
                                    std::move(body),
                                    // The session is meant for the instance alone, and a reply from
                                    // elsewhere is not Salesforce's: a redirect away is a failed exchange.
                                    outbound::Redirects::SameOrigin,
                                    deadline};
  request.wantedHeader = "Sforce-Limit-Info";
  request.maxReplyBytes = maxReply;
  auto started = std::chrono::steady_clock::now();
  Result<outbound::Reply> sent = co_await http_->SendAsync(request);
  if (sent && sent->wantedHeader && usage_) usage_->Record(*sent->wantedHeader);
  metrics::CountSalesforce(method == "GET" ? metrics::SalesforceExchange::Read : metrics::SalesforceExchange::Write,
                           sent, started);
  if (!sent) co_return sent.error();
  outbound::Reply& reply = *sent;
  if (reply.status >= 200 && reply.status <= 299) {
    if (reply.readError) co_return *reply.readError;
    co_return std::move(reply.body);
  }
  log::Error(kLogTag, "request failed,", reply.status);
  SalesforceAPIError apiError = ParseAPIError(reply.status, reply.body);
  log::Error(kLogTag, "Failed resp.body: ", log::ReplyExcerpt(reply.body));
  // A 5xx is an outage that passes, like no reply at all, and so are the refusals that say to
  // come back later whatever their status: the org's read-only maintenance, its request limits,
  // a record locked by another write.
  ErrorKind kind = reply.status == 404                                          ? ErrorKind::NotFound
                   : reply.status >= 500 || PassingAPIError(apiError.errorCode) ? ErrorKind::Transport
                                                                                : ErrorKind::Other;
  if (reply.status == 401 && apiError.errorCode == "INVALID_SESSION_ID") {
    // Salesforce also answers so when the app lacks the "api" scope or an IP rule refuses the
    // session: a new session would be refused the same way, so none is sought.
    if (apiError.errorMessage.find("not valid for use with the REST API") != std::string::npos) {
      log::Error(kLogTag,
                 "the session is not valid for the REST API: the app needs the \"api\" scope and an IP"
                 " range that admits this service; not signing in again");
    } else {
      kind = ErrorKind::SessionRefused;
    }
  }
  co_return Error{std::move(apiError.text), kind, std::move(apiError.errorCode), reply.status};
}

boost::asio::awaitable<Result<SalesforceRecord>> SalesforceClient::FetchRecord(std::string_view objectType,
                                                                               std::string_view id,
                                                                               std::optional<Deadline> deadline,
                                                                               std::string_view fields) const {
  if (objectType.empty()) co_return Error{"no object type"};
  if (id.empty()) {
    log::Error(kLogTag, "object id not found.");
    co_return Error{"object id not found.", ErrorKind::NotFound};
  }
  std::string path = resourcePath(objectType, id);
  if (!fields.empty()) {
    path += "?fields=";
    path += url::PercentEncode(fields, ",");
  }
  Result<std::string> reply = co_await sendData("GET", path, std::nullopt, deadline, kMaxRecordBytes);
  if (!reply) {
    log::Error(kLogTag, "http request failed,", reply.error().text);
    co_return reply.error();
  }
  co_return parseRecord(objectType, *reply);
}

boost::asio::awaitable<Result<void>> SalesforceClient::UpdateRecord(const SalesforceRecord& record) const {
  std::string objectType = record.ObjectType();
  std::string id = record.RecordId();
  if (objectType.empty() || id.empty()) co_return Error{"no object type or id to update"};
  Result<std::string> reply = co_await sendData("PATCH", resourcePath(objectType, id), record.UpdateBody());
  if (!reply) {
    log::Error(kLogTag, "failed to process http request,", reply.error().text);
    co_return reply.error();
  }
  log::Println(log::ReplyExcerpt(*reply));
  co_return Result<void>{};
}

}  // namespace pw::salesforce_client
