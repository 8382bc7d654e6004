// Salesforce's documented answers to a sign-in, each marked as passing (Salesforce's own trouble
// or a limit that lifts: the sign-in is tried again later) or final (a refusal of the
// credentials, the user or the app: trying again cannot help and may lock the user out).
#pragma once

#include <span>
#include <string_view>

#include "support/result.hpp"

namespace pw::salesforce_client {

// Where an answer is read: the HTTP status of a reply that holds no verdict of its own, the
// "error" of the OAuth token endpoint's JSON, the code of a SOAP login fault (without its
// namespace prefix: "LOGIN_RATE_EXCEEDED" for "sf:LOGIN_RATE_EXCEEDED", "Server" for
// "soapenv:Server").
enum class AnswerSource { HTTPStatus, OAuthError, SoapFault };

struct SignInAnswer {
  AnswerSource source;
  std::string_view code;
  bool passing;
};

// Every answer the service knows, one row each.
std::span<const SignInAnswer> SignInAnswers();

// The kind of a refusal of the token endpoint: ErrorKind::Other when it passes, Refused when it is
// final. Status 408, 429 and every 5xx pass whatever the body says (a gateway may answer them);
// a 4xx is judged by its error, and an error that the table does not know is final, as a
// refusal of the credentials would be; a status outside 4xx and 5xx is no refusal and passes.
ErrorKind TokenRefusalKind(unsigned status, std::string_view error);

// The kind of a SOAP login fault by its faultcode, with or without its prefix: its mark in the
// table, final for a code the table does not know, Other for an empty code (no verdict).
ErrorKind LoginFaultKind(std::string_view faultcode);

}  // namespace pw::salesforce_client
