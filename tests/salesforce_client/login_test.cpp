#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_transport.hpp"
#include "salesforce_client/client.hpp"

namespace pw::salesforce_client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct LoginFixture : ::testing::Test {
  std::shared_ptr<fakes::FakeTransport> transport = std::make_shared<fakes::FakeTransport>();
  fakes::LogCapture log;
  SalesforceClient client = NewSalesforceClient("https://login.example.com/", "my&client", "51.0", transport);
};

TEST_F(LoginFixture, sends_the_soap_login_with_escaped_values_and_its_three_headers) {
  transport->Reply(200, fakes::ReadTestData("soap-login-success.xml"));
  ASSERT_TRUE(fakes::Await(client.LoginWithPassword("a&b@example.com", "p&ss<word>'\"", "TOKEN")));

  ASSERT_EQ(transport->requests.size(), 1u);
  const outbound::OutgoingRequest& sent = transport->requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://login.example.com/services/Soap/u/51.0");
  EXPECT_EQ(sent.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Content-Type", "text/xml"}, {"Charset", "UTF-8"}, {"Soapaction", "login"}}));
  EXPECT_EQ(*sent.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<env:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
            " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
            " xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\""
            " xmlns:urn=\"urn:partner.soap.sforce.com\">\n"
            "  <env:Header>\n"
            "    <urn:CallOptions>\n"
            "      <urn:client>my&amp;client</urn:client>\n"
            "      <urn:defaultNamespace>sf</urn:defaultNamespace>\n"
            "    </urn:CallOptions>\n"
            "  </env:Header>\n"
            "  <env:Body>\n"
            "    <n1:login xmlns:n1=\"urn:partner.soap.sforce.com\">\n"
            "      <n1:username>a&amp;b@example.com</n1:username>\n"
            "      <n1:password>p&amp;ss&lt;word&gt;&#39;&#34;TOKEN</n1:password>\n"
            "    </n1:login>\n"
            "  </env:Body>\n"
            "</env:Envelope>");

  EXPECT_EQ(client.SessionID(), "QwWsHJyTPW.1pd0_jXlNKOSU");
  EXPECT_EQ(client.InstanceURL(), "https://na1.salesforce.com");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[salesforce] User user@domain.com authenticated."});
}

TEST(login, one_trailing_slash_of_the_base_url_is_dropped) {
  auto transport = std::make_shared<fakes::FakeTransport>();
  fakes::LogCapture log;
  transport->Fail("down");
  transport->Fail("down");
  (void)fakes::Await(NewSalesforceClient("https://h/", "c", "51.0", transport).LoginWithPassword("u", "p", "t"));
  (void)fakes::Await(NewSalesforceClient("https://h//", "c", "51.0", transport).LoginWithPassword("u", "p", "t"));
  EXPECT_EQ(transport->requests[0].url, "https://h/services/Soap/u/51.0");
  EXPECT_EQ(transport->requests[1].url, "https://h//services/Soap/u/51.0");
}

TEST_F(LoginFixture, any_status_but_200_fails_even_with_a_valid_reply) {
  transport->Reply(201, fakes::ReadTestData("soap-login-success.xml"));
  auto result = fakes::Await(client.LoginWithPassword("u", "secret-password", "secret-token"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(client.SessionID().empty());
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], "[salesforce] request failed, 201");
  EXPECT_THAT(log.lines()[1], ::testing::StartsWith("[salesforce] Failed resp.body:  <?xml"));
}

TEST_F(LoginFixture, a_soap_fault_gives_its_faultstring_and_faultcode) {
  transport->Reply(500, fakes::ReadTestData("soap-login-fault-invalid-login-enterprise.xml"));
  auto result = fakes::Await(client.LoginWithPassword("u", "secret-password", "secret-token"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "[salesforce] Error. http code: 500 Error Message:  INVALID_LOGIN: Invalid username, password, security "
            "token; or user locked out. Error Code: INVALID_LOGIN");
  EXPECT_THAT(log.text(), Not(HasSubstr("secret")));
}

TEST_F(LoginFixture, a_root_other_than_envelope_is_a_parse_failure) {
  transport->Reply(200, "<Other><Body/></Other>");
  auto result = fakes::Await(client.LoginWithPassword("u", "p", "t"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(client.InstanceURL().empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("[salesforce] error occurred parsing login response, "));
}

// Sessions travel only over https, or over http to this very machine (the stand-ins).
TEST(login, the_server_url_must_be_https_or_loopback) {
  struct Case {
    const char* serverUrl;
    bool accepted;
  } cases[] = {
      {"https://na1.salesforce.com/services/Soap/u/51.0/00D", true},
      {"http://127.0.0.1:8080/services/Soap/u/51.0", true},
      {"http://127.9.9.9/x", true},
      {"http://localhost:1/x", true},
      {"http://[::1]:9/x", true},
      {"http://na1.salesforce.com/services/Soap/u/51.0", false},
      {"http://128.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},
      {"", false},  // an envelope without loginResponse names no server at all
      {"http://bad host/", false},
      {"http://127.0.0.1.nip.io:8081/services/Soap/u/51.0", false},  // a name to look up, not a loopback address
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<fakes::FakeTransport>();
    fakes::LogCapture log;
    transport->Reply(200, std::string("<Envelope><Body><loginResponse><result><serverUrl>") + c.serverUrl +
                              "</serverUrl><sessionId>S</sessionId></result></loginResponse></Body></Envelope>");
    SalesforceClient client = NewSalesforceClient("https://login.example.com", "c", "51.0", transport);
    Result<void> signedIn = fakes::Await(client.LoginWithPassword("u", "p", "t"));
    EXPECT_EQ(signedIn.has_value(), c.accepted) << c.serverUrl;
    if (c.accepted) continue;
    EXPECT_EQ(signedIn.error().kind, ErrorKind::Other) << "a strange reply may pass; it is no refusal";
    EXPECT_EQ(client.SessionID(), "");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], ::testing::StartsWith("[salesforce] login reply refused: its server URL"));
  }
}

TEST(login, credentials_go_to_plain_http_only_on_loopback) {
  auto transport = std::make_shared<fakes::FakeTransport>();
  fakes::LogCapture log;
  Result<void> signedIn = fakes::Await(
      NewSalesforceClient("http://login.salesforce.com", "c", "51.0", transport).LoginWithPassword("u", "p", "t"));
  ASSERT_FALSE(signedIn);
  EXPECT_EQ(signedIn.error().kind, ErrorKind::Refused);
  EXPECT_TRUE(transport->requests.empty());
  EXPECT_THAT(log.text(), HasSubstr("refusing to sign in over plain http"));

  transport->Reply(200, fakes::ReadTestData("soap-login-success.xml"));
  ASSERT_TRUE(
      fakes::Await(NewSalesforceClient("http://127.0.0.1:9", "c", "51.0", transport).LoginWithPassword("u", "p", "t")));
  EXPECT_EQ(transport->requests.at(0).redirects, outbound::Redirects::SameOrigin) << "a login follows no redirect away";
}

// A refusal of the credentials stays fatal in a renewal; Salesforce's own trouble may pass.
TEST(login, failures_are_told_apart_as_refusals_or_passing_trouble) {
  auto fault = [](const char* code) {
    return std::string(
               "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
               "<soapenv:Fault><faultcode>") +
           code + "</faultcode><faultstring>x</faultstring></soapenv:Fault></soapenv:Body></soapenv:Envelope>";
  };
  struct Case {
    unsigned status;
    std::string body;
    ErrorKind kind;
  } cases[] = {
      {500, fault("sf:INVALID_LOGIN"), ErrorKind::Refused},
      {500, fault("LOGIN_MUST_USE_SECURITY_TOKEN"), ErrorKind::Refused},
      {500, fault("sf:UNKNOWN_EXCEPTION"), ErrorKind::Other},
      {500, fault("sf:SERVER_UNAVAILABLE"), ErrorKind::Other},
      {500, fault("sf:LOGIN_RATE_EXCEEDED"), ErrorKind::Other},
      {500, fault("sf:REQUEST_LIMIT_EXCEEDED"), ErrorKind::Other},
      {429, "", ErrorKind::Other},
      {503, "<html><body>Maintenance</body></html>", ErrorKind::Other},
      {502, "", ErrorKind::Other},
      {200, "not xml", ErrorKind::Other},
  };
  for (const Case& c : cases) {
    auto transport = std::make_shared<fakes::FakeTransport>();
    fakes::LogCapture log;
    transport->Reply(c.status, c.body);
    Result<void> signedIn =
        fakes::Await(NewSalesforceClient("https://h", "c", "51.0", transport).LoginWithPassword("u", "p", "t"));
    ASSERT_FALSE(signedIn) << c.body;
    EXPECT_EQ(signedIn.error().kind, c.kind) << c.status << " " << c.body;
  }
}

TEST_F(LoginFixture, sending_and_reading_failures_are_logged_with_their_words) {
  transport->Fail("Could not resolve host: login.example.com");
  ASSERT_FALSE(fakes::Await(client.LoginWithPassword("u", "p", "t")));
  outbound::Reply truncated{200,
                            "<Envelope><Body><loginResponse><result><sessionId>S</sessionId>"
                            "<serverUrl>https://x</serverUrl></result></loginResponse></Body></Envelope>",
                            Error{"transfer closed with 10 bytes remaining to read"}};
  auto fake = std::make_shared<fakes::FakeTransport>(
      [truncated](const outbound::OutgoingRequest&) -> Result<outbound::Reply> { return truncated; });
  SalesforceClient second = NewSalesforceClient("https://h", "c", "51.0", fake);
  ASSERT_TRUE(fakes::Await(second.LoginWithPassword("u", "p", "t")));
  EXPECT_EQ(second.InstanceURL(), "https://x");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[salesforce] error occurred submitting request, Could not resolve host: login.example.com",
                "[salesforce] error occurred reading response data, transfer closed with 10 bytes "
                "remaining to read",
                "[salesforce] User  authenticated."}));
}

// Salesforce's words, or those of whatever answers in its place, stay on their line of the log.
TEST_F(LoginFixture, no_text_from_the_peer_starts_a_line_of_its_own) {
  const std::string forged = "x\n2027/01/05 03:00:00 [ERROR] forged\r\x1b[2J";
  transport->Reply(500,
                   "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
                   "<soapenv:Fault><faultcode>sf:LOGIN_RATE_EXCEEDED</faultcode><faultstring>" +
                       forged + "</faultstring></soapenv:Fault></soapenv:Body></soapenv:Envelope>");
  ASSERT_FALSE(fakes::Await(client.LoginWithPassword("u", "p", "t")));
  transport->Reply(200,
                   "<Envelope><Body><loginResponse><result><serverUrl>https://x</serverUrl><sessionId>S</sessionId>"
                   "<userInfo><userName>" +
                       forged + "</userName></userInfo></result></loginResponse></Body></Envelope>");
  ASSERT_TRUE(fakes::Await(client.LoginWithPassword("u", "p", "t")));

  std::vector<std::string> lines = log.lines();
  const std::string text = log.text();
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  for (const std::string& line : lines) EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
  // XML reads the carriage return as a line feed.
  EXPECT_EQ(lines[2], "[salesforce] User x\\n2027/01/05 03:00:00 [ERROR] forged\\n\\x1b[2J authenticated.");
}

TEST_F(LoginFixture, a_malformed_base_url_fails_before_sending) {
  SalesforceClient bad = NewSalesforceClient("http://[::1", "c", "51.0", transport);
  ASSERT_FALSE(fakes::Await(bad.LoginWithPassword("u", "p", "t")));
  EXPECT_TRUE(transport->requests.empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("[salesforce] error occurred creating request, "));
}

TEST(instance_url, is_scheme_host_and_port_of_the_server_url) {
  struct Case {
    const char* serverUrl;
    const char* instance;
  } cases[] = {
      {"https://na1.salesforce.com/services/Soap/u/51.0/00D", "https://na1.salesforce.com"},
      {"HTTPS://Host.example:8443/path?q=1#f", "https://Host.example:8443"},
      {"https://user:pw@host/x", "https://host"},
      {"", "Failed to parse URL input"},
      {"http://[::1]:9/x", "http://[::1]:9"},
      {"http://bad host/", "Failed to parse URL input"},
      // Read as libcurl reads it to connect: a name that starts like an address keeps its port.
      {"http://127.0.0.1.nip.io:8081/services/Soap/u/64.0/00D", "http://127.0.0.1.nip.io:8081"},
      {"http://0x7f.1:9/x", "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) EXPECT_EQ(InstanceURLFrom(c.serverUrl), c.instance) << c.serverUrl;
}

}  // namespace
}  // namespace pw::salesforce_client
