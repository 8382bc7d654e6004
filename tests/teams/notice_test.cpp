#include "teams/notice.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "fakes/fake_transport.hpp"

namespace pw::teams {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The explicit port lets the tests see that a logged address keeps it while the path is dropped.
constexpr const char* kWebhook = "https://example.webhook.office.com:8443/webhookb2/SECRET-PATH/IncomingWebhook/KEY";

TEST(teams_notice, encodes_the_example_notice_in_162_bytes) {
  TeamsMessage notice{NoticeTitle("Alpha & Beta <Ouest>"), "Alpha & Beta <Ouest>\nLundi \xC3\xA0 partir de 04:00"};
  std::string body = notice.Encode();
  EXPECT_EQ(body,
            "{\"title\":\"Le client Alpha \\u0026 Beta \\u003cOuest\\u003e souhaite automatiser son reboot !\","
            "\"text\":\"Alpha \\u0026 Beta \\u003cOuest\\u003e\\nLundi \xC3\xA0 partir de 04:00\"}");
  EXPECT_EQ(body.size(), 162u);
}

TEST(teams_notice, escapes_the_text_only_as_json) {
  fakes::FakeTransport transport;
  transport.Reply(200, "1");
  TeamsMessage notice{NoticeTitle(""), "\t\"001A\\\x01"};
  EXPECT_TRUE(fakes::Await(notice.postTeamsMessage(kWebhook, transport)));
  ASSERT_EQ(transport.requests.size(), 1u);
  const outbound::OutgoingRequest& sent = transport.requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, kWebhook);
  EXPECT_EQ(sent.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json; charset=utf-8"}}));
  EXPECT_EQ(*sent.body,
            "{\"title\":\"Le client  souhaite automatiser son reboot !\",\"text\":\"\\t\\\"001A\\\\\\u0001\"}");
}

TEST(teams_notice, a_name_with_invalid_utf8_gives_a_replacement_character) {
  TeamsMessage notice{NoticeTitle("A\xFF"), ""};
  EXPECT_EQ(notice.Encode(), "{\"title\":\"Le client A\\ufffd souhaite automatiser son reboot !\",\"text\":\"\"}");
}

TEST(teams_notice, a_connector_delivered_only_the_body_1_and_any_other_reply_is_logged) {
  const std::string line =
      "Erreur pour la requete POST vers 'https://example.webhook.office.com:8443' code de retour HTTP : ";
  const std::string failed = fakes::ReadTestData("teams-error-200-wrapped-429-throttled.txt");
  struct Case {
    unsigned status;
    std::string body;
    bool delivered;
    std::vector<std::string> lines;
  } cases[] = {
      {200, "1", true, {}},
      // Teams reports failures after acceptance with status 200: never silent.
      {200, failed, false, {line + "200", failed}},
      {200, "1\n", false, {line + "200", "1\\n"}},  // the body is logged on its one line, escaped
      {200, "", false, {line + "200", ""}},
      {202, "", false, {line + "202", ""}},
      {400,
       "Bad payload received by generic incoming webhook.",
       false,
       {line + "400", "Bad payload received by generic incoming webhook."}},
      {500, "1", true, {line + "500", "1"}},
      {404, "", false, {line + "404", ""}},
  };
  for (const auto& c : cases) {
    fakes::FakeTransport transport;
    fakes::LogCapture log;
    transport.Reply(c.status, c.body);
    TeamsMessage notice{"t", "x"};
    EXPECT_EQ(fakes::Await(notice.postTeamsMessage(kWebhook, transport)), c.delivered) << c.status << " " << c.body;
    EXPECT_EQ(log.lines(), c.lines) << c.status << " " << c.body;
  }
}

TEST(teams_notice, a_workflows_webhook_delivered_on_any_2xx_and_only_failures_are_logged) {
  struct Case {
    unsigned status;
    std::string body;
    bool delivered;
    // A failure gives two lines and a delivery none. Status 500 with body 1 fails here, although a
    // connector would count it as delivered.
    std::size_t lines;
  } cases[] = {{202, "", true, 0}, {200, "", true, 0}, {400, "bad card", false, 2}, {500, "1", false, 2}};
  for (const auto& c : cases) {
    fakes::FakeTransport transport;
    fakes::LogCapture log;
    transport.Reply(c.status, c.body);
    TeamsMessage notice{"t", "x"};
    EXPECT_EQ(fakes::Await(notice.postTeamsMessage(kWebhook, transport, NoticeFormat::Workflows)), c.delivered)
        << c.status;
    EXPECT_EQ(log.lines().size(), c.lines) << c.status;
  }
}

TEST(teams_notice, the_workflows_body_is_a_message_with_one_adaptive_card) {
  TeamsMessage notice{NoticeTitle("Alpha & Beta <Ouest>"), "Alpha & Beta <Ouest>\nLundi \xC3\xA0 partir de 04:00"};
  std::string body = notice.Encode(NoticeFormat::Workflows);
  EXPECT_EQ(body.find('<'), std::string::npos);
  EXPECT_EQ(body.find('&'), std::string::npos);
  boost::json::value parsed = boost::json::parse(body);
  boost::json::value expected = boost::json::parse(R"({"type":"message","attachments":[{
      "contentType":"application/vnd.microsoft.card.adaptive","contentUrl":null,"content":{
        "$schema":"http://adaptivecards.io/schemas/adaptive-card.json","type":"AdaptiveCard","version":"1.4",
        "body":[{"type":"TextBlock","size":"Medium","weight":"Bolder","wrap":true,
                 "text":"Le client Alpha & Beta <Ouest> souhaite automatiser son reboot !"},
                {"type":"TextBlock","wrap":true,"text":"Alpha & Beta <Ouest>\nLundi \u00e0 partir de 04:00"}]}}]})");
  // Comparing parsed values leaves key order and the spelling of escapes free, but the two text
  // blocks must keep their order.
  EXPECT_EQ(parsed, expected);
}

// The card's facts and its button follow the title and the warning; its text comes last and an
// empty one gives no block.
TEST(teams_notice, a_workflows_card_holds_its_facts_and_the_button_to_the_record) {
  TeamsMessage notice{CardTitle("Alpha", false),
                      "",
                      "Attention",
                      {{"Client", "Alpha"}, {"Nouvelle plage", "Lundi"}},
                      "https://acme.lightning.force.com/lightning/r/Account/001A/view"};
  boost::json::value expected = boost::json::parse(R"({"type":"message","attachments":[{
      "contentType":"application/vnd.microsoft.card.adaptive","contentUrl":null,"content":{
        "$schema":"http://adaptivecards.io/schemas/adaptive-card.json","type":"AdaptiveCard","version":"1.4",
        "body":[{"type":"TextBlock","size":"Medium","weight":"Bolder","wrap":true,
                 "text":"Le client Alpha souhaite automatiser son reboot !"},
                {"type":"TextBlock","wrap":true,"weight":"Bolder","color":"Attention","text":"Attention"},
                {"type":"FactSet","facts":[{"title":"Client","value":"Alpha"},
                                           {"title":"Nouvelle plage","value":"Lundi"}]}],
        "actions":[{"type":"Action.OpenUrl","title":"Ouvrir dans Salesforce",
                    "url":"https://acme.lightning.force.com/lightning/r/Account/001A/view"}]}}]})");
  EXPECT_EQ(boost::json::parse(notice.Encode(NoticeFormat::Workflows)), expected);
  // None of it reaches a connector.
  EXPECT_EQ(notice.Encode(), "{\"title\":\"Le client Alpha souhaite automatiser son reboot !\",\"text\":\"\"}");
}

TEST(teams_notice, the_card_title_fits_the_choice) {
  EXPECT_EQ(CardTitle("Alpha", false), NoticeTitle("Alpha"));
  EXPECT_EQ(CardTitle("Alpha", false), "Le client Alpha souhaite automatiser son reboot !");
  EXPECT_EQ(CardTitle("Alpha", true), "Le client Alpha ne souhaite pas de red\xC3\xA9marrage automatique");
}

// A webhook that cannot be reached is logged and the request goes on; the path stays secret.
TEST(teams_notice, a_sending_failure_is_an_error_line_without_the_path) {
  fakes::FakeTransport transport;
  fakes::LogCapture log;
  // The error text itself quotes the full address, so the path must be removed from the
  // transport's message as well as from the line's prefix.
  transport.Fail(std::string("Failed to connect to example.webhook.office.com port 8443: refused ") + kWebhook);
  TeamsMessage notice{"t", "x"};
  EXPECT_FALSE(fakes::Await(notice.postTeamsMessage(kWebhook, transport)));
  // An address that cannot be parsed also ends in false and one error line, not in an exception.
  EXPECT_FALSE(fakes::Await(notice.postTeamsMessage("::not a url", transport)));
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("[ERROR] Post \"https://example.webhook.office.com:8443\": "));
  EXPECT_THAT(log.lines()[1], ::testing::StartsWith("[ERROR] "));
  EXPECT_THAT(log.text(), Not(HasSubstr("SECRET-PATH")));
}

// Teams quotes the webhook's address in some replies: the logged body has it scrubbed too.
TEST(teams_notice, a_refused_notice_logs_its_reply_without_the_path) {
  fakes::FakeTransport transport;
  fakes::LogCapture log;
  // The reply names the webhook twice, once in full and once by its path alone. The first shrinks
  // to scheme, host and port, and the second vanishes, which leaves the space at the end of the
  // expected line.
  transport.Reply(400,
                  std::string("Webhook ") + kWebhook + " refused; path /webhookb2/SECRET-PATH/IncomingWebhook/KEY");
  TeamsMessage notice{"t", "x"};
  EXPECT_FALSE(fakes::Await(notice.postTeamsMessage(kWebhook, transport)));
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1], "Webhook https://example.webhook.office.com:8443 refused; path ");
  EXPECT_THAT(log.text(), Not(HasSubstr("SECRET-PATH")));
}

// Path, query and fragment go and the scheme is lowered. A port appears only if the address gave
// one, as 81 does in the second case.
TEST(teams_notice, redacted_address_keeps_scheme_host_and_port) {
  EXPECT_EQ(RedactedAddress("https://h.example/a/b?c=d#e"), "https://h.example");
  EXPECT_EQ(RedactedAddress("HTTP://h.example:81/x"), "http://h.example:81");
}

}  // namespace
}  // namespace pw::teams
