#include <algorithm>
#include <boost/json/parse.hpp>

#include "salesforce_client/client.hpp"
#include "salesforce_client/soap_reader.hpp"
#include "support/log_text.hpp"

namespace pw::salesforce_client {
namespace {

// The text goes into log lines: what came from the reply is cut and escaped.
std::string errorText(unsigned status, std::string_view message, std::string_view code) {
  std::string text(kLogTag);
  text += " Error. http code: " + std::to_string(status) + " Error Message:  ";
  text += log::ReplyExcerpt(message);
  text += " Error Code: ";
  text += log::ReplyExcerpt(code);
  return text;
}

// A JSON list whose entries are objects with text "message" and "errorCode" where present.
// The JSON literal null reads as an empty list.
std::optional<SalesforceAPIError> fromJsonList(unsigned status, std::string_view body) {
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::json::value parsed = boost::json::parse(body, ec, {}, options);
  if (ec) return std::nullopt;
  if (!parsed.is_array() && !parsed.is_null()) return std::nullopt;
  std::string message, code;
  bool first = true;
  if (parsed.is_array()) {
    for (const boost::json::value& entry : parsed.get_array()) {
      if (entry.is_null()) {
        first = false;
        continue;
      }
      if (!entry.is_object()) return std::nullopt;
      const boost::json::object& object = entry.get_object();
      const boost::json::value* m = object.if_contains("message");
      const boost::json::value* c = object.if_contains("errorCode");
      if ((m && !m->is_string() && !m->is_null()) || (c && !c->is_string() && !c->is_null())) return std::nullopt;
      if (first) {
        if (m && m->is_string()) message = m->get_string();
        if (c && c->is_string()) code = c->get_string();
        first = false;
      }
    }
  }
  return SalesforceAPIError{errorText(status, message, code), status, code, message};
}

}  // namespace

bool PassingAPIError(std::string_view errorCode) {
  static constexpr std::string_view kPassing[] = {
      "INSERT_UPDATE_DELETE_NOT_ALLOWED_DURING_MAINTENANCE",
      "REQUEST_LIMIT_EXCEEDED",
      "UNABLE_TO_LOCK_ROW",
      "SERVER_UNAVAILABLE",
      "REQUEST_RUNNING_TOO_LONG",
  };
  return std::find(std::begin(kPassing), std::end(kPassing), errorCode) != std::end(kPassing);
}

SalesforceAPIError ParseAPIError(unsigned status, std::string_view body) {
  if (auto list = fromJsonList(status, body)) return *list;
  if (auto fault = ReadSoapFault(body)) {
    return SalesforceAPIError{errorText(status, fault->faultstring, fault->faultcode), status, fault->faultcode,
                              fault->faultstring};
  }
  return SalesforceAPIError{log::ReplyExcerpt(body), status, "", ""};
}

}  // namespace pw::salesforce_client
