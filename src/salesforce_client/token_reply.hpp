// Reading the reply of Salesforce's OAuth token endpoint (client credentials and JWT bearer).
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace pw::salesforce_client {

// What a granted token gives: the access token plays the role of a SOAP session id, the
// instance URL the role of the one derived from the SOAP server URL.
struct TokenGrant {
  std::string accessToken;
  std::string instanceURL;
};

// Status 200 with a JSON object holding "access_token" and an "instance_url" that is https
// (or http on a loopback host) is a grant. A JSON object with "error" is a refusal, final
// (ErrorKind::Refused) or passing (Other) as TokenRefusalKind (sign_in_answers.hpp) judges it;
// anything else (5xx, HTML, truncated JSON, a grant without an instance URL) is a failed
// exchange of kind Other. The error text is the log
// line after the client's tag; it shows the status, the error and its description, or the
// first 200 bytes of an unexpected reply, escaped.
Result<TokenGrant> ReadTokenReply(unsigned status, std::string_view body);

// The form body of a token request: "name=value" pairs joined by "&", each value percent-encoded.
std::string TokenRequestBody(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace pw::salesforce_client
