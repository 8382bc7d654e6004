#include "salesforce/account.hpp"

#include <gtest/gtest.h>

#include "salesforce/schedule.hpp"
#include "testing/fake_transport.hpp"

namespace pw::salesforce {
namespace {

struct Accounts : ::testing::Test {
  std::shared_ptr<testing::FakeTransport> transport = std::make_shared<testing::FakeTransport>();
  sf::SalesforceClient client = [this] {
    testing::LogCapture quiet;
    auto c = sf::NewSalesforceClient("https://login.example.com", "c", "51.0", transport);
    transport->Reply(200, "<Envelope><Body><loginResponse><result><serverUrl>https://i.example.com</serverUrl>"
                          "<sessionId>S</sessionId></result></loginResponse></Body></Envelope>");
    EXPECT_TRUE(c.LoginWithPassword("u", "p", "t"));
    transport->requests.clear();
    return c;
  }();
  testing::LogCapture log;
};

TEST_F(Accounts, get_account_takes_the_id_salesforce_wrote_and_empty_texts_for_null_fields) {
  transport->Reply(200, R"({"Id":"001000000000001AAA","Name":null,"Server_Patch_Update_Preferences__c":7})");
  auto [account, error] = testing::Await(GetAccount(client, "001000000000001"));
  EXPECT_FALSE(error);
  EXPECT_EQ(account.ID, "001000000000001AAA");
  EXPECT_EQ(account.Name, "");
  EXPECT_EQ(account.PatchUpdatePreference, "");
}

TEST_F(Accounts, an_unknown_id_gives_the_error_with_the_id_as_passed) {
  transport->Reply(404, R"([{"errorCode":"NOT_FOUND","message":"The requested resource does not exist"}])");
  auto [account, error] = testing::Await(GetAccount(client, "001 unknown?id"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "Salesforce returned no object with survey id 001 unknown?id");
  EXPECT_EQ(account.ID + account.Name + account.PatchUpdatePreference, "");
}

TEST_F(Accounts, update_writes_the_preference_alone_to_the_account_id) {
  transport->Reply(204, "");
  Account account{"001000000000001AAA", "Never sent", std::string(ScheduleList[2])};
  EXPECT_TRUE(testing::Await(account.Update(client)));
  ASSERT_EQ(transport->requests.size(), 1u);
  EXPECT_EQ(transport->requests[0].url, "https://i.example.com/services/data/v51.0/sobjects/Account/001000000000001AAA");
  EXPECT_EQ(*transport->requests[0].body,
            "{\"Server_Patch_Update_Preferences__c\":\"Mardi \xC3\xA0 partir de 04:00\"}");
}

TEST_F(Accounts, update_without_an_id_sends_nothing) {
  EXPECT_FALSE((testing::Await(Account{"", "n", "p"}.Update(client))));
  EXPECT_TRUE(transport->requests.empty());
}

TEST(schedule, only_the_eight_texts_byte_for_byte_are_valid) {
  const std::size_t lengths[] = {42, 24, 24, 27, 24, 27, 25, 27};
  for (std::size_t i = 0; i < ScheduleList.size(); ++i) {
    EXPECT_EQ(ScheduleList[i].size(), lengths[i]) << i;
    EXPECT_TRUE(ValidSchedule(ScheduleList[i]));
  }
  const char* refused[] = {
      "",
      "mardi \xC3\xA0 partir de 04:00",         // case
      "Mardi \xC3\xA0 partir de 04:00 ",        // trailing space
      " Mardi \xC3\xA0 partir de 04:00",        // leading space
      "Mardi a\xCC\x80 partir de 04:00",        // decomposed accent
      "Mardi \xC3\xA0 partir de 05:00",         // another hour
  };
  for (const char* text : refused) EXPECT_FALSE(ValidSchedule(text)) << text;
}

}  // namespace
}  // namespace pw::salesforce
