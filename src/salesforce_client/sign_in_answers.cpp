#include "salesforce_client/sign_in_answers.hpp"

#include <algorithm>
#include <string>

namespace pw::salesforce_client {
namespace {

constexpr bool kPassing = true;
constexpr bool kFinal = false;

constexpr SignInAnswer kAnswers[] = {
    // A status without a verdict of its own: Salesforce, or a gateway before it, is busy or down.
    {AnswerSource::HTTPStatus, "408", kPassing},
    {AnswerSource::HTTPStatus, "429", kPassing},
    {AnswerSource::HTTPStatus, "500", kPassing},
    {AnswerSource::HTTPStatus, "502", kPassing},
    {AnswerSource::HTTPStatus, "503", kPassing},
    {AnswerSource::HTTPStatus, "504", kPassing},

    // The token endpoint. "unknown_error" comes with "retry your request"; "rate_limit_exceeded"
    // with "number of logins exceeded", which lifts within the hour.
    {AnswerSource::OAuthError, "unknown_error", kPassing},
    {AnswerSource::OAuthError, "rate_limit_exceeded", kPassing},
    {AnswerSource::OAuthError, "server_error", kPassing},
    {AnswerSource::OAuthError, "temporarily_unavailable", kPassing},
    // The app, its secret, its key or its user are refused, or the request is one Salesforce
    // never takes: only the operator can change that.
    {AnswerSource::OAuthError, "invalid_client", kFinal},
    {AnswerSource::OAuthError, "invalid_client_id", kFinal},
    {AnswerSource::OAuthError, "invalid_client_credentials", kFinal},
    {AnswerSource::OAuthError, "invalid_grant", kFinal},
    {AnswerSource::OAuthError, "inactive_user", kFinal},
    {AnswerSource::OAuthError, "inactive_org", kFinal},
    {AnswerSource::OAuthError, "invalid_app_access", kFinal},
    {AnswerSource::OAuthError, "unauthorized_client", kFinal},
    {AnswerSource::OAuthError, "access_denied", kFinal},
    {AnswerSource::OAuthError, "invalid_scope", kFinal},
    {AnswerSource::OAuthError, "invalid_request", kFinal},
    {AnswerSource::OAuthError, "unsupported_grant_type", kFinal},
    {AnswerSource::OAuthError, "unsupported_response_type", kFinal},
    {AnswerSource::OAuthError, "redirect_uri_mismatch", kFinal},

    // The SOAP login. The login rate (3,600 logins an hour for one user), the org's daily API
    // requests and Salesforce's own failures pass.
    {AnswerSource::SoapFault, "LOGIN_RATE_EXCEEDED", kPassing},
    {AnswerSource::SoapFault, "REQUEST_LIMIT_EXCEEDED", kPassing},
    {AnswerSource::SoapFault, "REQUEST_RUNNING_TOO_LONG", kPassing},
    {AnswerSource::SoapFault, "SERVER_UNAVAILABLE", kPassing},
    {AnswerSource::SoapFault, "UNKNOWN_EXCEPTION", kPassing},
    {AnswerSource::SoapFault, "SSO_SERVICE_DOWN", kPassing},
    {AnswerSource::SoapFault, "Server", kPassing},
    // The user, its password or token, its rights, the org's API access or the request itself
    // are refused.
    {AnswerSource::SoapFault, "INVALID_LOGIN", kFinal},
    {AnswerSource::SoapFault, "LOGIN_MUST_USE_SECURITY_TOKEN", kFinal},
    {AnswerSource::SoapFault, "LOGIN_CHALLENGE_ISSUED", kFinal},
    {AnswerSource::SoapFault, "LOGIN_CHALLENGE_PENDING", kFinal},
    {AnswerSource::SoapFault, "PASSWORD_LOCKOUT", kFinal},
    {AnswerSource::SoapFault, "INVALID_OPERATION_WITH_EXPIRED_PASSWORD", kFinal},
    {AnswerSource::SoapFault, "INSUFFICIENT_ACCESS", kFinal},
    {AnswerSource::SoapFault, "API_DISABLED_FOR_ORG", kFinal},
    {AnswerSource::SoapFault, "API_CURRENTLY_DISABLED", kFinal},
    {AnswerSource::SoapFault, "UNSUPPORTED_API_VERSION", kFinal},
    {AnswerSource::SoapFault, "CLIENT_NOT_ACCESSIBLE_FOR_USER", kFinal},
    {AnswerSource::SoapFault, "CLIENT_REQUIRE_UPDATE_FOR_USER", kFinal},
    {AnswerSource::SoapFault, "INVALID_SSO_GATEWAY_URL", kFinal},
    {AnswerSource::SoapFault, "Client", kFinal},
};

const SignInAnswer* find(AnswerSource source, std::string_view code) {
  const auto* found = std::find_if(std::begin(kAnswers), std::end(kAnswers), [&](const SignInAnswer& answer) {
    return answer.source == source && answer.code == code;
  });
  return found == std::end(kAnswers) ? nullptr : found;
}

ErrorKind kindOf(bool passing) { return passing ? ErrorKind::Other : ErrorKind::Refused; }

}  // namespace

std::span<const SignInAnswer> SignInAnswers() { return kAnswers; }

ErrorKind TokenRefusalKind(unsigned status, std::string_view error) {
  if (const SignInAnswer* known = find(AnswerSource::HTTPStatus, std::to_string(status))) {
    return kindOf(known->passing);
  }
  if (status < 400 || status >= 500) return ErrorKind::Other;
  const SignInAnswer* known = find(AnswerSource::OAuthError, error);
  return kindOf(known && known->passing);
}

ErrorKind LoginFaultKind(std::string_view faultcode) {
  if (faultcode.empty()) return ErrorKind::Other;
  if (auto colon = faultcode.find(':'); colon != std::string_view::npos) faultcode.remove_prefix(colon + 1);
  const SignInAnswer* known = find(AnswerSource::SoapFault, faultcode);
  return kindOf(known && known->passing);
}

}  // namespace pw::salesforce_client
