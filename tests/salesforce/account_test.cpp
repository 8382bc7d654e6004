#include "salesforce/account.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <string_view>
#include <vector>

#include "fakes/fake_transport.hpp"
#include "salesforce/schedule.hpp"

namespace pw::salesforce {
namespace {

// Gives each test a client that is already logged in. The order of the members matters: client's
// initializer uses transport, so transport must be declared first.
struct Accounts : ::testing::Test {
  std::shared_ptr<fakes::FakeTransport> transport = std::make_shared<fakes::FakeTransport>();
  salesforce_client::SalesforceClient client = [this] {
    fakes::LogCapture quiet;
    auto c = salesforce_client::NewSalesforceClient("https://login.example.com", "c", "51.0", transport);
    transport->Reply(200,
                     "<Envelope><Body><loginResponse><result><serverUrl>https://i.example.com</serverUrl>"
                     "<sessionId>S</sessionId></result></loginResponse></Body></Envelope>");
    // EXPECT and not ASSERT, because a fatal assertion returns void and this lambda returns the
    // client.
    EXPECT_TRUE(fakes::Await(c.LoginWithPassword("u", "p", "t")));
    // Drops the login request, so tests count only the requests they cause themselves.
    transport->requests.clear();
    return c;
  }();
  fakes::LogCapture log;
};

TEST_F(Accounts, get_account_takes_the_id_salesforce_wrote_and_empty_texts_for_null_fields) {
  // Null and a number where text is expected both read as empty text and do not fail the lookup.
  transport->Reply(200, R"({"Id":"001000000000001AAA","Name":null,"Server_Patch_Update_Preferences__c":7})");
  Result<Account> account = fakes::Await(GetAccount(client, "001000000000001"));
  ASSERT_TRUE(account);
  // The call passed the 15-character id; the account carries the 18-character one from the reply.
  EXPECT_EQ(account->ID, "001000000000001AAA");
  EXPECT_EQ(account->Name, "");
  EXPECT_EQ(account->PatchUpdatePreference, "");
}

// The text names the id as passed; the kind is the client's, for the caller to decide on.
TEST_F(Accounts, a_failed_lookup_gives_the_error_with_the_id_and_the_kind_of_the_failure) {
  struct Case {
    const char* what;
    std::function<void()> script;
    ErrorKind kind;
  } cases[] = {
      {"unknown id", [&] { transport->Reply(404, fakes::ReadTestData("rest-error-not-found.json")); },
       ErrorKind::NotFound},
      {"ended session", [&] { transport->Reply(401, fakes::ReadTestData("rest-error-invalid-session-id.json")); },
       ErrorKind::SessionRefused},
      {"unreachable", [&] { transport->Fail("Connection refused"); }, ErrorKind::Transport},
      {"not a record", [&] { transport->Reply(200, "[]"); }, ErrorKind::Other},
  };
  for (auto& c : cases) {
    // Queues this case's reply or failure, which must be in place before the lookup starts.
    c.script();
    Result<Account> account = fakes::Await(GetAccount(client, "001 unknown?id"));
    ASSERT_FALSE(account) << c.what;
    // The id appears with its space and "?" as passed, not in an escaped form.
    EXPECT_EQ(account.error().text, "Salesforce returned no object with survey id 001 unknown?id") << c.what;
    EXPECT_EQ(account.error().kind, c.kind) << c.what;
  }
}

TEST_F(Accounts, update_writes_the_preference_alone_to_the_account_id) {
  transport->Reply(204, "");
  Account account{"001000000000001AAA", "Never sent", std::string(ScheduleList[2])};
  EXPECT_TRUE(fakes::Await(account.Update(client)));
  ASSERT_EQ(transport->requests.size(), 1u);
  EXPECT_EQ(transport->requests[0].url,
            "https://i.example.com/services/data/v51.0/sobjects/Account/001000000000001AAA");
  // The exact bytes of an update body are the client's to check: here, that it holds the preference alone.
  EXPECT_EQ(boost::json::parse(*transport->requests[0].body),
            (boost::json::object{{std::string(kAccountPreferenceField), std::string(ScheduleList[2])}}));
}

TEST_F(Accounts, a_refused_update_keeps_the_kind_of_the_failure) {
  transport->Reply(401, fakes::ReadTestData("rest-error-invalid-session-id.json"));
  // The temporary Account lives to the end of the full expression, so it is still there while
  // Await runs the update.
  Result<void> updated = fakes::Await(Account{"001000000000001AAA", "n", std::string(ScheduleList[1])}.Update(client));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind, ErrorKind::SessionRefused);
}

TEST_F(Accounts, update_without_an_id_sends_nothing) {
  EXPECT_FALSE((fakes::Await(Account{"", "n", "p"}.Update(client))));
  EXPECT_TRUE(transport->requests.empty());
}

TEST(schedule, only_the_eight_texts_byte_for_byte_are_valid) {
  // The texts as Salesforce holds them, in the page's order.
  const std::vector<std::string_view> texts = {
      "Je ne souhaite pas appliquer de strat\xC3\xA9gie",
      "Lundi \xC3\xA0 partir de 04:00",
      "Mardi \xC3\xA0 partir de 04:00",
      "Mercredi \xC3\xA0 partir de 04:00",
      "Jeudi \xC3\xA0 partir de 04:00",
      "Vendredi \xC3\xA0 partir de 04:00",
      "Samedi \xC3\xA0 partir de 04:00",
      "Dimanche \xC3\xA0 partir de 04:00",
  };
  ASSERT_EQ(ScheduleList.size(), texts.size());
  for (std::size_t i = 0; i < ScheduleList.size(); ++i) {
    EXPECT_EQ(ScheduleList[i], texts[i]) << i;
    EXPECT_TRUE(ValidSchedule(ScheduleList[i]));
  }
  const char* refused[] = {
      "",
      "mardi \xC3\xA0 partir de 04:00",   // case
      "Mardi \xC3\xA0 partir de 04:00 ",  // trailing space
      " Mardi \xC3\xA0 partir de 04:00",  // leading space
      "Mardi a\xCC\x80 partir de 04:00",  // decomposed accent
      "Mardi \xC3\xA0 partir de 05:00",   // another hour
  };
  for (const char* text : refused) EXPECT_FALSE(ValidSchedule(text)) << text;
}

}  // namespace
}  // namespace pw::salesforce
