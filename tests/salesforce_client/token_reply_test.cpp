/*
 * Tests ReadTokenReply, which turns the status and body of a token endpoint's reply into a
 * TokenGrant or an error, and TokenRequestBody, which builds the form that is posted to it. No
 * client or transport is involved: each test passes in plain values and compares the grant, or the
 * error's kind and log text. The kind separates a refusal of the credentials from other trouble.
 */
#include "salesforce_client/token_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pw::salesforce_client {
namespace {

TEST(token_reply, failures_are_refusals_or_passing_trouble_with_a_log_text) {
  struct Case {
    unsigned status;
    std::string body;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {400, R"({"error":"invalid_client","error_description":"invalid client credentials"})", ErrorKind::Refused,
       "token request failed, status 400, invalid_client: invalid client credentials"},
      {400, R"({"error":"invalid_grant","error_description":"no client credentials user enabled"})", ErrorKind::Refused,
       "token request failed, status 400, invalid_grant: no client credentials user enabled"},
      {400, R"({"error":"invalid_grant","error_description":"user hasn't approved this consumer"})", ErrorKind::Refused,
       "token request failed, status 400, invalid_grant: user hasn't approved this consumer"},
      {400, R"({"error":"invalid_grant","error_description":"audience is invalid"})", ErrorKind::Refused,
       "token request failed, status 400, invalid_grant: audience is invalid"},
      {400, R"({"error":"invalid_client_id","error_description":"client identifier invalid"})", ErrorKind::Refused,
       "token request failed, status 400, invalid_client_id: client identifier invalid"},
      {401, "{\"error\":\"invalid_grant\",\"error_description\":\"bell\\u0007\"}", ErrorKind::Refused,
       "token request failed, status 401, invalid_grant: bell\\x07"},
      // Not a refusal of the credentials: Salesforce's trouble, or a reply that is no token reply.
      {503, "<html><body>Down for maintenance</body></html>", ErrorKind::Other,
       "token request failed, status 503, unexpected reply: <html><body>Down for maintenance</body></html>"},
      {500, R"({"error":"server_error","error_description":"try later"})", ErrorKind::Other,
       R"(token request failed, status 500, unexpected reply: {"error":"server_error","error_description":"try later"})"},
      {200, R"({"access_token":"00D!AQ","instance_url":"https://x.my.salesfo)", ErrorKind::Other,
       R"(token request failed, status 200, unexpected reply: {"access_token":"00D!AQ","instance_url":"https://x.my.salesfo)"},
      {200, R"({"access_token":"00D!AQ","token_type":"Bearer"})", ErrorKind::Other,
       "token reply without access_token or instance_url"},
      {200, R"({"access_token":"00D!AQ","instance_url":"http://evil.example.com/path"})", ErrorKind::Other,
       "token reply refused: instance_url http://evil.example.com is neither https nor on a loopback host"},
      {302, "", ErrorKind::Other, "token request failed, status 302, unexpected reply: "},
  };
  for (const Case& c : cases) {
    Result<TokenGrant> read = ReadTokenReply(c.status, c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().kind, c.kind) << c.body;
    EXPECT_EQ(read.error().text, c.text);
  }
}

TEST(token_reply, an_unexpected_reply_is_cut_to_200_bytes_and_never_shows_a_token) {
  // The JSON is 68 bytes and the padding 500, hence the 568 reported below. The token lies within
  // the first 200 bytes, so cutting alone would not hide it. The status is 201, which is not
  // accepted even though the body is a complete grant.
  std::string body = R"({"access_token":"00D000000000001!SECRET","instance_url":"https://x"})" + std::string(500, ' ');
  Result<TokenGrant> read = ReadTokenReply(201, body);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text.find("SECRET"), std::string::npos) << read.error().text;
  EXPECT_NE(read.error().text.find("[cut: 568 bytes in all]"), std::string::npos) << read.error().text;
}

TEST(token_reply, a_grant_gives_the_token_and_the_instance) {
  struct Case {
    std::string body;
    std::string instance;
  } cases[] = {
      {R"({"access_token":"00D!AQ.tok","signature":"s","scope":"api","instance_url":"https://acme.my.salesforce.com",)"
       R"("id":"https://login.salesforce.com/id/00D/005","token_type":"Bearer","issued_at":"1700000000000"})",
       "https://acme.my.salesforce.com"},
      {R"({"access_token":"00D!AQ.tok","instance_url":"http://127.0.0.1:8080"})", "http://127.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    Result<TokenGrant> read = ReadTokenReply(200, c.body);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->accessToken, "00D!AQ.tok");
    EXPECT_EQ(read->instanceURL, c.instance);
  }
}

// Fields keep the order they are given in. A space becomes %20 and not "+", "é" is escaped byte by
// byte as %C3%A9, and the unreserved ".", "_", "~" and "-" stay.
TEST(token_reply, form_values_are_percent_encoded) {
  EXPECT_EQ(TokenRequestBody({{"grant_type", "client_credentials"},
                              {"client_id", "3MVG9.key_~-"},
                              {"client_secret", "a&b=c+d%e f\xC3\xA9/"}}),
            "grant_type=client_credentials&client_id=3MVG9.key_~-&client_secret=a%26b%3Dc%2Bd%25e%20f%C3%A9%2F");
}

}  // namespace
}  // namespace pw::salesforce_client
