#include <gtest/gtest.h>

#include "fakes/fake_transport.hpp"
#include "salesforce_client/client.hpp"

namespace pw::salesforce_client {
namespace {

TEST(parse_api_error, tries_a_json_list_then_a_soap_fault_then_the_raw_body) {
  struct Case {
    const char* what;
    unsigned status;
    std::string body;
    std::string text;
    std::string code;
    std::string message;
  } cases[] = {
      {"json list: the first entry decides", 400,
       R"([{"message":"first","errorCode":"A"},{"message":"second","errorCode":"B"}])",
       "[salesforce] Error. http code: 400 Error Message:  first Error Code: A", "A", "first"},
      {"json list with a missing member", 404, R"([{"errorCode":"NOT_FOUND"}])",
       "[salesforce] Error. http code: 404 Error Message:   Error Code: NOT_FOUND", "NOT_FOUND", ""},
      {"empty json list", 400, "[]", "[salesforce] Error. http code: 400 Error Message:   Error Code: ", "", ""},
      {"json literal null", 400, "null", "[salesforce] Error. http code: 400 Error Message:   Error Code: ", "", ""},
      {"soap fault with prefixes", 500, fakes::ReadTestData("soap-login-fault-invalid-login-enterprise.xml"),
       "[salesforce] Error. http code: 500 Error Message:  INVALID_LOGIN: Invalid username, password, security "
       "token; or user locked out. Error Code: INVALID_LOGIN",
       "INVALID_LOGIN", "INVALID_LOGIN: Invalid username, password, security token; or user locked out."},
      {"xml after some text, trailing garbage ignored", 500,
       "oops <e:Envelope xmlns:e='x'><e:Body><e:Fault><faultcode>sf:X</faultcode><faultstring>bad &amp; "
       "worse</faultstring></e:Fault></e:Body></e:Envelope> <<<",
       "[salesforce] Error. http code: 500 Error Message:  bad & worse Error Code: sf:X", "sf:X", "bad & worse"},
      {"xml root of any name without a fault", 502, "<html><body>Bad gateway</body></html>",
       "[salesforce] Error. http code: 502 Error Message:   Error Code: ", "", ""},
      {"plain text", 401, "Session expired\n", "Session expired\\n", "", ""},
      // The text is a log line: a line feed in the message cannot start a forged one.
      {"json list with a line feed in its message", 400,
       R"([{"message":"bad\n2027/01/05 03:00:00 [ERROR] forged","errorCode":"X"}])",
       "[salesforce] Error. http code: 400 Error Message:  bad\\n2027/01/05 03:00:00 [ERROR] forged Error Code: X", "X",
       "bad\n2027/01/05 03:00:00 [ERROR] forged"},
      {"json object is neither form", 400, R"({"message":"m","errorCode":"C"})", R"({"message":"m","errorCode":"C"})",
       "", ""},
      {"json list of non-objects", 400, R"(["a"])", R"(["a"])", "", ""},
      {"list member of the wrong kind", 400, R"([{"message":1}])", R"([{"message":1}])", "", ""},
      {"unclosed xml", 500, "<a><b>", "<a><b>", "", ""},
      {"empty body", 503, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SalesforceAPIError error = ParseAPIError(c.status, c.body);
    EXPECT_EQ(error.text, c.text) << c.what;
    EXPECT_EQ(error.status, c.status) << c.what;
    EXPECT_EQ(error.errorCode, c.code) << c.what;
    EXPECT_EQ(error.errorMessage, c.message) << c.what;
  }
}

}  // namespace
}  // namespace pw::salesforce_client
