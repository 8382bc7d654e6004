#include "salesforce_client/sign_in_answers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace pw::salesforce_client {
namespace {

constexpr ErrorKind kPasses = ErrorKind::Other;
constexpr ErrorKind kFinal = ErrorKind::Refused;

TEST(sign_in_answers, token_endpoint_refusals_are_final_only_for_the_credentials) {
  struct Case {
    unsigned status;
    const char* error;
    ErrorKind kind;
  } cases[] = {
      {400, "invalid_client", kFinal},
      {400, "invalid_client_id", kFinal},
      {400, "invalid_grant", kFinal},
      {401, "invalid_grant", kFinal},
      {400, "inactive_user", kFinal},
      {400, "inactive_org", kFinal},
      {400, "unsupported_grant_type", kFinal},
      {400, "invalid_request", kFinal},
      {400, "an_error_nobody_documented", kFinal},  // unknown: taken for a refusal, as it always was
      {400, "", kFinal},
      {400, "unknown_error", kPasses},  // Salesforce's "retry your request"
      {400, "rate_limit_exceeded", kPasses},
      {400, "temporarily_unavailable", kPasses},
      {429, "rate_limit_exceeded", kPasses},
      {429, "invalid_client", kPasses},  // the status of a gateway in front decides
      {408, "", kPasses},
      {500, "server_error", kPasses},
      {503, "invalid_grant", kPasses},
      {599, "", kPasses},
      {302, "invalid_client", kPasses},  // no refusal outside 4xx
      {400, "INVALID_CLIENT", kFinal},   // the codes are lower case: another spelling is unknown, so final
      {400, "Unknown_Error", kFinal},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenRefusalKind(c.status, c.error), c.kind) << c.status << " " << c.error;
}

TEST(sign_in_answers, soap_login_faults_pass_only_for_salesforces_own_trouble_and_limits) {
  struct Case {
    const char* faultcode;
    ErrorKind kind;
  } cases[] = {
      {"sf:INVALID_LOGIN", kFinal},
      {"INVALID_LOGIN", kFinal},
      {"sf:LOGIN_MUST_USE_SECURITY_TOKEN", kFinal},
      {"sf:PASSWORD_LOCKOUT", kFinal},
      {"sf:API_DISABLED_FOR_ORG", kFinal},
      {"sf:INSUFFICIENT_ACCESS", kFinal},
      {"soapenv:Client", kFinal},
      {"sf:SOMETHING_NEW", kFinal},
      {"sf:LOGIN_RATE_EXCEEDED", kPasses},
      {"LOGIN_RATE_EXCEEDED", kPasses},
      {"sf:REQUEST_LIMIT_EXCEEDED", kPasses},
      {"sf:SERVER_UNAVAILABLE", kPasses},
      {"sf:UNKNOWN_EXCEPTION", kPasses},
      {"soapenv:Server", kPasses},
      {"", kPasses},  // a fault without a code gives no verdict
      {"sf:", kFinal},
      {"ns1:sf:LOGIN_RATE_EXCEEDED", kFinal},  // only one prefix is taken off
  };
  for (const Case& c : cases) EXPECT_EQ(LoginFaultKind(c.faultcode), c.kind) << c.faultcode;
}

// One row per answer: a second row for the same code could mark it the other way.
TEST(sign_in_answers, the_table_holds_each_answer_once) {
  std::set<std::pair<AnswerSource, std::string>> seen;
  for (const SignInAnswer& answer : SignInAnswers()) {
    EXPECT_TRUE(seen.emplace(answer.source, std::string(answer.code)).second) << answer.code;
  }
  EXPECT_GE(seen.size(), 40u);
}

}  // namespace
}  // namespace pw::salesforce_client
