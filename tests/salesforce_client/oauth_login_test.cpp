#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include "fakes/fake_transport.hpp"
#include "salesforce_client/client.hpp"

namespace pw::salesforce_client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kGrant =
    R"({"access_token":"00D000000000001!AQ.ACCESS","instance_url":"https://acme.my.salesforce.com",)"
    R"("id":"https://login.salesforce.com/id/00D000000000001/005000000000001","token_type":"Bearer"})";

TEST(oauth_login, client_credentials_post_the_form_and_take_the_grant) {
  auto transport = std::make_shared<fakes::FakeTransport>();
  fakes::LogCapture log;
  transport->Reply(200, kGrant);
  SalesforceClient client = NewSalesforceClient("https://acme.my.salesforce.com/", "3MVG9.key", "68.0", transport);
  ASSERT_TRUE(fakes::Await(client.LoginWithClientCredentials("s&=+%\xC3\xA9")));

  const outbound::OutgoingRequest& sent = transport->requests.at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://acme.my.salesforce.com/services/oauth2/token");
  EXPECT_EQ(sent.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(*sent.body, "grant_type=client_credentials&client_id=3MVG9.key&client_secret=s%26%3D%2B%25%C3%A9");
  EXPECT_EQ(sent.redirects, outbound::Redirects::SameOrigin);
  EXPECT_EQ(client.SessionID(), "00D000000000001!AQ.ACCESS");
  EXPECT_EQ(client.DataURL("sobjects/Account/1"),
            "https://acme.my.salesforce.com/services/data/v68.0/sobjects/Account/1");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[salesforce] Client 3MVG9.key authenticated."});
}

// An endpoint (or a proxy before it) that echoes the request in its error must not bring
// the secret or the assertion into the log.
TEST(oauth_login, secrets_echoed_by_the_endpoint_never_reach_the_log) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> rsa(EVP_RSA_gen(2048), &EVP_PKEY_free);
  char name[] = "/tmp/pw-oauth-key-XXXXXX";
  std::FILE* f = ::fdopen(::mkstemp(name), "w");
  PEM_write_PrivateKey(f, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  Result<PrivateKey> key = LoadPrivateKey(name);
  std::remove(name);
  ASSERT_TRUE(key);

  auto echo = std::make_shared<fakes::FakeTransport>([](const outbound::OutgoingRequest& r) -> Result<outbound::Reply> {
    std::string escaped;
    for (char c : *r.body) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    return outbound::Reply{
        400, R"({"error":"invalid_request","error_description":"bad request: )" + escaped + "\"}", {}};
  });
  fakes::LogCapture log;
  SalesforceClient credentials = NewSalesforceClient("https://h", "key", "68.0", echo);
  Result<void> refused = fakes::Await(credentials.LoginWithClientCredentials("TOP&SECRET"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
  SalesforceClient jwt = NewSalesforceClient("https://h", "key", "68.0", echo);
  ASSERT_FALSE(fakes::Await(jwt.LoginWithJWT("user@example.com", *key, "https://login.salesforce.com")));

  std::string assertion = echo->requests.at(1).body->substr(echo->requests.at(1).body->find("assertion=") + 10);
  EXPECT_THAT(log.text(), Not(HasSubstr("TOP&SECRET")));
  EXPECT_THAT(log.text(), Not(HasSubstr("TOP%26SECRET")));
  EXPECT_THAT(log.text(), Not(HasSubstr(assertion.substr(0, 40))));
  EXPECT_THAT(log.text(), HasSubstr("token request failed, status 400, invalid_request: bad request: "));
  EXPECT_THAT(log.text(), HasSubstr("client_secret=[redacted]"));
}

// Salesforce refuses an assertion that expires more than three minutes after its own clock
// reads: the one sent leaves half a minute for a clock that is a little ahead.
TEST(oauth_login, the_assertion_expires_150_s_after_it_is_made) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> rsa(EVP_RSA_gen(2048), &EVP_PKEY_free);
  char name[] = "/tmp/pw-oauth-key-XXXXXX";
  std::FILE* f = ::fdopen(::mkstemp(name), "w");
  PEM_write_PrivateKey(f, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  Result<PrivateKey> key = LoadPrivateKey(name);
  std::remove(name);
  ASSERT_TRUE(key);
  auto transport = std::make_shared<fakes::FakeTransport>();
  fakes::LogCapture log;
  transport->Reply(200, kGrant);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  SalesforceClient client = NewSalesforceClient("https://login.salesforce.com", "key", "68.0", transport);
  ASSERT_TRUE(fakes::Await(client.LoginWithJWT("user@example.com", *key, "https://login.salesforce.com", now)));

  // RS256 signatures are deterministic: the same claims give the same assertion.
  Result<std::string> expected =
      JWTAssertion(JWTClaims{"key", "user@example.com", "https://login.salesforce.com", 1'700'000'150}, *key);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*transport->requests.at(0).body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *expected);
}

// Two refusals whose cause lies in the org's setup get a line that says what to change there.
TEST(oauth_login, refusals_of_the_org_setup_say_what_to_fix_in_salesforce) {
  struct Case {
    const char* description;
    const char* advice;
  } cases[] = {
      {"request not supported on this domain",
       "set SALESFORCE_URL to its My Domain URL, https://MYDOMAIN.my.salesforce.com"},
      {"no client credentials user enabled", "choose the Run As user (API Only"},
  };
  for (const Case& c : cases) {
    auto transport = std::make_shared<fakes::FakeTransport>();
    fakes::LogCapture log;
    transport->Reply(400, std::string(R"({"error":"invalid_grant","error_description":")") + c.description + "\"}");
    SalesforceClient client = NewSalesforceClient("https://acme.my.salesforce.com", "key", "68.0", transport);
    Result<void> refused = fakes::Await(client.LoginWithClientCredentials("client-secret"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
    ASSERT_EQ(log.lines().size(), 2u) << c.description;
    EXPECT_EQ(log.lines()[0],
              std::string("[salesforce] token request failed, status 400, invalid_grant: ") + c.description);
    EXPECT_THAT(log.lines()[1], HasSubstr(c.advice));
  }
  // Any other refusal gets no such line.
  auto transport = std::make_shared<fakes::FakeTransport>();
  fakes::LogCapture log;
  transport->Reply(400, R"({"error":"invalid_client","error_description":"invalid client credentials"})");
  ASSERT_FALSE(fakes::Await(
      NewSalesforceClient("https://h", "key", "68.0", transport).LoginWithClientCredentials("client-secret")));
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace pw::salesforce_client
