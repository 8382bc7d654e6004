// Reading the XML that Salesforce sends: the login reply and SOAP faults.
// Elements are matched by local name, whatever their namespace prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace pw::salesforce_client {

struct LoginReply {
  std::string serverUrl;
  std::string sessionID;
  std::string userId;
  std::string userEmail;
  std::string userFullName;
  std::string userName;
};

// The texts of a login reply; an error when the bytes are not XML or the root is not an Envelope.
Result<LoginReply> ReadLoginReply(std::string_view body);

struct SoapFault {
  std::string faultcode;
  std::string faultstring;
};

// The fault of the first element in `body`, whatever its name; none when the body holds
// no element that reads whole. Text before the element is skipped, text after it is not read.
std::optional<SoapFault> ReadSoapFault(std::string_view body);

// The first element of `text` with everything inside it, or none when it does not close.
std::optional<std::string_view> FirstElement(std::string_view text);

}  // namespace pw::salesforce_client
