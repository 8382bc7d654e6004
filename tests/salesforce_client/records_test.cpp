#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "fakes/fake_transport.hpp"
#include "salesforce_client/client.hpp"

namespace pw::salesforce_client {
namespace {

using ::testing::ElementsAre;

constexpr const char* kLoginReply =
    "<Envelope><Body><loginResponse><result><serverUrl>https://eu1.example.com/services/Soap/u/51.0/00D</serverUrl>"
    "<sessionId>SESSION-SECRET</sessionId><userInfo><userName>u</userName></userInfo></result></loginResponse>"
    "</Body></Envelope>";

struct Records : ::testing::Test {
  std::shared_ptr<fakes::FakeTransport> transport = std::make_shared<fakes::FakeTransport>();
  SalesforceClient client = loggedIn("51.0");
  fakes::LogCapture log;

  SalesforceClient loggedIn(const char* version) {
    fakes::LogCapture quiet;
    SalesforceClient c = NewSalesforceClient("https://login.example.com", "c", version, transport);
    transport->Reply(200, kLoginReply);
    EXPECT_TRUE(fakes::Await(c.LoginWithPassword("u", "p", "t")));
    transport->requests.clear();
    return c;
  }
};

TEST_F(Records, data_url_drops_lower_case_v_from_the_version) {
  SalesforceClient v = loggedIn("v51.0");
  EXPECT_EQ(v.DataURL("sobjects/Account/1"), "https://eu1.example.com/services/data/v51.0/sobjects/Account/1");
  EXPECT_EQ(v.APIVersion(), "v51.0");
  EXPECT_EQ(client.DataURL("x"), "https://eu1.example.com/services/data/v51.0/x");
}

TEST_F(Records, fetch_sends_an_authorised_get_with_the_id_escaped_as_one_segment) {
  transport->Reply(200, "{}");
  transport->Reply(200, "{}");
  ASSERT_TRUE(fakes::Await(client.FetchRecord("Account", "0011x00000AbCdE")));
  ASSERT_TRUE(fakes::Await(client.FetchRecord("Account", "a?b#c/d e~._-")));
  ASSERT_EQ(transport->requests.size(), 2u);
  const outbound::OutgoingRequest& get = transport->requests[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "https://eu1.example.com/services/data/v51.0/sobjects/Account/0011x00000AbCdE");
  EXPECT_FALSE(get.body.has_value());
  EXPECT_THAT(get.headers, ElementsAre(std::pair<std::string, std::string>{"Authorization", "Bearer SESSION-SECRET"},
                                       std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(transport->requests[1].url,
            "https://eu1.example.com/services/data/v51.0/sobjects/Account/a%3Fb%23c%2Fd%20e~._-");
}

// Only the fields named are asked for, and a record reply is bounded far below other replies.
TEST_F(Records, fetch_asks_for_the_fields_named_within_the_record_bound) {
  transport->Reply(200, "{}");
  ASSERT_TRUE(fakes::Await(client.FetchRecord("Account", "0011x00000AbCdE", std::nullopt, "Id,Name,A b")));
  ASSERT_EQ(transport->requests.size(), 1u);
  EXPECT_EQ(transport->requests[0].url,
            "https://eu1.example.com/services/data/v51.0/sobjects/Account/0011x00000AbCdE?fields=Id,Name,A%20b");
  EXPECT_EQ(transport->requests[0].maxReplyBytes, kMaxRecordBytes);
}

TEST_F(Records, fetch_reads_the_record_and_its_fields) {
  transport->Reply(200, R"( {"attributes":{"type":"Account","url":"/x"},"Id":"001A","Name":"Alpha",
                            "Server_Patch_Update_Preferences__c":null,"NumberOfEmployees":12} )");
  auto record = fakes::Await(client.FetchRecord("Account", "001A"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ObjectType(), "Account");
  EXPECT_EQ(record->RecordId(), "001A");
  EXPECT_EQ(record->FieldText("Name"), "Alpha");
  EXPECT_EQ(record->FieldText("Server_Patch_Update_Preferences__c"), "");
  EXPECT_EQ(record->FieldText("Missing"), "");
  EXPECT_EQ(record->FieldText("NumberOfEmployees"), "");
  EXPECT_TRUE(record->fields().at("NumberOfEmployees").is_double());
  EXPECT_TRUE(log.lines().empty());
}

// Whatever the order of the reply's members, the record has "attributes" first (its own when
// the reply has none), then the reply's fields in their order, the last of a repeated one winning.
TEST_F(Records, fetch_puts_attributes_first_whatever_the_reply_order) {
  struct Case {
    const char* reply;
    std::vector<std::string> keys;
    const char* type;
    const char* name;
  } cases[] = {
      {R"({"attributes":{"type":"Account"},"Id":"1","Name":"A"})", {"attributes", "Id", "Name"}, "Account", "A"},
      {R"({"Id":"1","attributes":{"type":"Contact"},"Name":"B"})", {"attributes", "Id", "Name"}, "Contact", "B"},
      {R"({"Name":"C","Id":"1"})", {"attributes", "Name", "Id"}, "Account", "C"},
      {R"({"Name":"D","Id":"1","Name":"E"})", {"attributes", "Name", "Id"}, "Account", "E"},
      {R"({})", {"attributes"}, "Account", ""},
  };
  for (const Case& c : cases) {
    transport->Reply(200, c.reply);
    Result<SalesforceRecord> record = fakes::Await(client.FetchRecord("Account", "001A"));
    ASSERT_TRUE(record) << c.reply;
    std::vector<std::string> keys;
    for (const auto& member : record->fields()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, c.keys) << c.reply;
    EXPECT_EQ(record->ObjectType(), c.type) << c.reply;
    EXPECT_EQ(record->FieldText("Name"), c.name) << c.reply;
    // A copy and a change of the record stand on their own.
    SalesforceRecord copy = *record;
    record->SetField("Name", boost::json::string("changed"));
    EXPECT_EQ(copy.FieldText("Name"), c.name) << c.reply;
  }
}

TEST_F(Records, fetch_of_the_literal_null_gives_an_empty_record) {
  transport->Reply(200, "null");
  auto record = fakes::Await(client.FetchRecord("Account", "001A"));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->fields().empty());
  EXPECT_EQ(record->ObjectType(), "");
}

TEST_F(Records, fetch_failures_give_none_with_their_log_lines) {
  struct Case {
    const char* what;
    std::function<void()> script;
    std::vector<std::string> lines;
  } cases[] = {
      {"404 with a json list",
       [&] { transport->Reply(404, fakes::ReadTestData("rest-error-not-found.json")); },
       {"[salesforce] request failed, 404",
        R"([salesforce] Failed resp.body:  [{"errorCode":"NOT_FOUND","message":"The requested resource does not exist"}])",
        "[salesforce] http request failed, [salesforce] Error. http code: 404 Error Message:  The requested resource "
        "does not exist Error Code: NOT_FOUND"}},
      {"a json list on 200", [&] { transport->Reply(200, "[1]"); }, {"[salesforce] json decode failed, "}},
      {"an empty body on 200", [&] { transport->Reply(200, ""); }, {"[salesforce] json decode failed, "}},
      {"sending fails",
       [&] { transport->Fail("Connection refused"); },
       {"[salesforce] http request failed, Connection refused"}},
  };
  for (auto& c : cases) {
    fakes::LogCapture lines;
    c.script();
    EXPECT_FALSE(fakes::Await(client.FetchRecord("Account", "001A"))) << c.what;
    auto got = lines.lines();
    ASSERT_EQ(got.size(), c.lines.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_THAT(got[i], ::testing::StartsWith(c.lines[i])) << c.what;
    }
  }
}

TEST_F(Records, fetch_without_type_or_id_sends_nothing) {
  EXPECT_FALSE(fakes::Await(client.FetchRecord("", "001A")));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(fakes::Await(client.FetchRecord("Account", "")));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[salesforce] object id not found."});
  EXPECT_TRUE(transport->requests.empty());
}

// The record exchanges check their URL's base once per sign-in: they refuse what a check of
// the whole URL refuses, with its text, and send nothing.
TEST_F(Records, record_exchanges_refuse_the_urls_that_a_whole_check_refuses) {
  struct Case {
    const char* what;
    const char* grantedInstance;  // an OAuth grant's instance_url; none signs in with SOAP
    bool logIn;
    bool valid;
  };
  const Case cases[] = {
      {"never signed in", nullptr, false, false},
      {"a SOAP session", nullptr, true, true},
      {"a granted instance", "https://acme.my.salesforce.com:8443", true, true},
  };
  for (const Case& c : cases) {
    SalesforceClient sf = NewSalesforceClient("https://login.example.com", "c", "51.0", transport);
    fakes::LogCapture quiet;
    if (c.logIn && c.grantedInstance) {
      transport->Reply(200, std::string(R"({"access_token":"00D!AQ.ACCESS","token_type":"Bearer","instance_url":")") +
                                c.grantedInstance + "\"}");
      ASSERT_TRUE(fakes::Await(sf.LoginWithClientCredentials("secret"))) << c.what;
    } else if (c.logIn) {
      transport->Reply(200, kLoginReply);
      ASSERT_TRUE(fakes::Await(sf.LoginWithPassword("u", "p", "t"))) << c.what;
    }
    transport->requests.clear();
    std::string url = sf.DataURL("sobjects/Account/001A");
    Result<void> whole = outbound::CheckURL(url);
    EXPECT_EQ(whole.has_value(), c.valid) << c.what << ": " << url;
    if (c.valid) transport->Reply(200, "{}");
    Result<SalesforceRecord> fetched = fakes::Await(sf.FetchRecord("Account", "001A"));
    ASSERT_EQ(fetched.has_value(), c.valid) << c.what;
    if (c.valid) {
      ASSERT_EQ(transport->requests.size(), 1u) << c.what;
      EXPECT_EQ(transport->requests[0].url, url) << c.what;
      continue;
    }
    EXPECT_EQ(fetched.error().text, whole.error().text) << c.what;
    EXPECT_TRUE(transport->requests.empty()) << c.what;
  }
}

// The kind tells the caller what to do: sign in again only for an ended session.
TEST_F(Records, failures_carry_the_kind_the_caller_decides_on) {
  struct Case {
    const char* what;
    std::function<void()> script;
    ErrorKind kind;
  } cases[] = {
      {"ended session", [&] { transport->Reply(401, fakes::ReadTestData("rest-error-invalid-session-id.json")); },
       ErrorKind::SessionRefused},
      // The session is fine but not for REST (scope, IP rule): a new one would fare no better.
      {"session not for REST",
       [&] {
         transport->Reply(401, R"([{"message":"This session is not valid for use with the REST API",)"
                               R"("errorCode":"INVALID_SESSION_ID"}])");
       },
       ErrorKind::Other},
      {"another 401", [&] { transport->Reply(401, R"([{"message":"no","errorCode":"INVALID_AUTH_HEADER"}])"); },
       ErrorKind::Other},
      {"no access", [&] { transport->Reply(403, R"([{"message":"no","errorCode":"INSUFFICIENT_ACCESS"}])"); },
       ErrorKind::Other},
      {"no such record", [&] { transport->Reply(404, fakes::ReadTestData("rest-error-not-found.json")); },
       ErrorKind::NotFound},
      {"unreachable", [&] { transport->Fail("Connection refused"); }, ErrorKind::Transport},
      {"body cut short",
       [&] {
         transport->Reply(outbound::Reply{200, "{\"Id\"", Error{"transfer closed", ErrorKind::Transport}});
       },
       ErrorKind::Transport},
  };
  for (auto& c : cases) {
    c.script();
    Result<SalesforceRecord> fetched = fakes::Await(client.FetchRecord("Account", "001A"));
    ASSERT_FALSE(fetched) << c.what;
    EXPECT_EQ(fetched.error().kind, c.kind) << c.what;
    c.script();
    SalesforceRecord record = NewRecord("Account");
    record.SetField("Id", "001A");
    Result<void> updated = fakes::Await(client.UpdateRecord(record));
    ASSERT_FALSE(updated) << c.what;
    EXPECT_EQ(updated.error().kind, c.kind) << c.what;
  }
  EXPECT_EQ(fakes::Await(client.FetchRecord("Account", "")).error().kind, ErrorKind::NotFound);
}

TEST_F(Records, update_sends_the_remaining_fields_in_byte_order_and_logs_the_reply) {
  SalesforceRecord record = NewRecord("Account");
  record.SetField("Id", "001A");
  record.SetField("SystemModstamp", "2020-01-01");
  record.SetField("Server_Patch_Update_Preferences__c", "Lundi <&> \xC3\xA0 partir de 04:00");
  record.SetField("Name", "Alpha");
  record.SetField("CreatedDate", "x");
  transport->Reply(204, "");
  EXPECT_TRUE(fakes::Await(client.UpdateRecord(record)));
  ASSERT_EQ(transport->requests.size(), 1u);
  EXPECT_EQ(transport->requests[0].method, "PATCH");
  EXPECT_EQ(transport->requests[0].url, "https://eu1.example.com/services/data/v51.0/sobjects/Account/001A");
  EXPECT_EQ(*transport->requests[0].body,
            "{\"Name\":\"Alpha\",\"Server_Patch_Update_Preferences__c\":\"Lundi \\u003c\\u0026\\u003e \xC3\xA0 partir "
            "de 04:00\"}");
  EXPECT_EQ(log.lines(), std::vector<std::string>{""});
}

TEST_F(Records, update_body_of_the_preference_alone_is_65_bytes) {
  SalesforceRecord record = NewRecord("Account");
  record.SetField("Id", "001A");
  record.SetField("Server_Patch_Update_Preferences__c", "Lundi \xC3\xA0 partir de 04:00");
  transport->Reply(204, "");
  EXPECT_TRUE(fakes::Await(client.UpdateRecord(record)));
  EXPECT_EQ(*transport->requests[0].body,
            "{\"Server_Patch_Update_Preferences__c\":\"Lundi \xC3\xA0 partir de 04:00\"}");
  EXPECT_EQ(transport->requests[0].body->size(), 65u);
}

TEST_F(Records, update_refusals_and_missing_preconditions) {
  SalesforceRecord noId = NewRecord("Account");
  EXPECT_FALSE(fakes::Await(client.UpdateRecord(noId)));
  SalesforceRecord noType;
  noType.SetField("Id", "001A");
  EXPECT_FALSE(fakes::Await(client.UpdateRecord(noType)));
  EXPECT_TRUE(transport->requests.empty());
  EXPECT_TRUE(log.lines().empty());

  SalesforceRecord record = NewRecord("Account");
  record.SetField("Id", "001A");
  transport->Reply(400, R"([{"message":"bad value","errorCode":"FIELD_CUSTOM_VALIDATION_EXCEPTION"}])");
  EXPECT_FALSE(fakes::Await(client.UpdateRecord(record)));
  EXPECT_EQ(*transport->requests[0].body, "{}");
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[2],
            "[salesforce] failed to process http request, [salesforce] Error. http code: 400 Error Message:  bad value "
            "Error Code: FIELD_CUSTOM_VALIDATION_EXCEPTION");
}

TEST_F(Records, the_session_id_never_reaches_the_log) {
  transport->Reply(404, "[]");
  transport->Reply(200, "{}");
  transport->Reply(500, "<e><Body><Fault><faultstring>x</faultstring></Fault></Body></e>");
  transport->Reply(204, "");
  (void)fakes::Await(client.FetchRecord("Account", "001A"));
  (void)fakes::Await(client.FetchRecord("Account", "001A"));
  SalesforceRecord record = NewRecord("Account");
  record.SetField("Id", "001A");
  (void)fakes::Await(client.UpdateRecord(record));
  (void)fakes::Await(client.UpdateRecord(record));
  EXPECT_GE(log.lines().size(), 5u);
  EXPECT_EQ(log.text().find("SESSION-SECRET"), std::string::npos);
}

}  // namespace
}  // namespace pw::salesforce_client
