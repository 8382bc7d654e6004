#include "teams/notifier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>

#include "fakes/fake_transport.hpp"
#include "teams/notice.hpp"

namespace pw::teams {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

constexpr const char* kWebhook = "https://example.webhook.office.com/webhookb2/SECRET-PATH/IncomingWebhook/KEY";
constexpr const char* kChoice = "Mardi \xC3\xA0 partir de 04:00";

// A notifier whose outbox lives in a fresh folder, with a clock that stands still.
class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() {
    char name[] = "/tmp/pw-notifier-XXXXXX";
    root_ = ::mkdtemp(name);
  }
  ~NotifierTest() override { fs::remove_all(root_); }

  std::unique_ptr<Notifier> make(NoticeFormat format = NoticeFormat::Connector, std::string recordURLPattern = {}) {
    OutboxOptions options;
    options.folder = (root_ / "spool").string();
    options.now = [] { return SystemTime(std::chrono::seconds(1765800000)); };
    auto notifier =
        std::make_unique<Notifier>(kWebhook, format, transport, std::move(options), std::move(recordURLPattern));
    notifier->Spool().Open();
    return notifier;
  }

  static Notice notice(const std::optional<std::string>& notRecorded = std::nullopt) {
    Notice n{"001A",
             "Alpha",
             kChoice,
             "Alpha: " + std::string(kChoice),
             notRecorded ? Recording::NotRecorded : Recording::Recorded,
             notRecorded.value_or("")};
    n.cardText = n.text;
    return n;
  }

  // The blocks of the card that the last request carried.
  boost::json::array cardBlocks() const {
    return boost::json::parse(*transport->requests.back().body)
        .at("attachments")
        .at(0)
        .at("content")
        .at("body")
        .as_array();
  }

  fs::path root_;
  std::shared_ptr<fakes::FakeTransport> transport = std::make_shared<fakes::FakeTransport>();
};

// The first try is cut by nothing shorter than the exchange's own bound, and never leaves the origin.
TEST_F(NotifierTest, the_first_try_runs_to_the_exchange_bound_and_only_a_passing_failure_is_queued) {
  auto notifier = make();
  fakes::LogCapture log;
  struct Case {
    Result<outbound::Reply> reply;
    bool delivered;
    std::size_t pending;
  } cases[] = {
      {outbound::Reply{200, "1", {}}, true, 0},
      {outbound::Reply{400, "Bad payload received by generic incoming webhook.", {}}, false, 0},
      {Error{"Operation timed out after 3000 milliseconds with 0 bytes received"}, false, 1},
      {outbound::Reply{200, fakes::ReadTestData("teams-error-200-wrapped-429-throttled.txt"), {}}, false, 2},
  };
  for (const auto& c : cases) {
    if (c.reply) {
      transport->Reply(*c.reply);
    } else {
      transport->Fail(c.reply.error().text);
    }
    EXPECT_EQ(fakes::Await(notifier->Send(notice())), c.delivered);
    EXPECT_EQ(transport->requests.back().timeout, outbound::kExchangeTimeout);
    EXPECT_EQ(transport->requests.back().redirects, outbound::Redirects::SameOrigin);
    EXPECT_EQ(transport->requests.back().url, kWebhook);
    EXPECT_EQ(notifier->Spool().Pending(), c.pending);
  }
  const std::string body = TeamsMessage{NoticeTitle("Alpha"), "Alpha: " + std::string(kChoice)}.Encode();
  std::vector<std::string> bodies;
  for (const auto& r : transport->requests) bodies.push_back(*r.body);
  EXPECT_THAT(bodies, ElementsAre(body, body, body, body));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2],
            "[ERROR] Post \"https://example.webhook.office.com\": Operation timed out after 3000 "
            "milliseconds with 0 bytes received");
  EXPECT_EQ(lines[3], "[INFO] Teams notice for account 001A (" + std::string(kChoice) +
                          ") queued: Operation timed out after 3000 milliseconds with 0 bytes received; next try in "
                          "30.0 s");
  EXPECT_EQ(lines[6], "[INFO] Teams notice for account 001A (" + std::string(kChoice) +
                          ") queued: HTTP 200 wrapping Teams error 429; next try in 30.0 s");
}

// Staff must see that a choice was not recorded: the Workflows card says so under its title,
// while a connector's body keeps the bytes its readers know.
TEST_F(NotifierTest, a_refused_write_adds_a_card_line_and_leaves_the_connector_body_alone) {
  const std::string reason = "maintenance en lecture seule";
  for (NoticeFormat format : {NoticeFormat::Connector, NoticeFormat::Workflows}) {
    transport->requests.clear();
    auto notifier = make(format);
    for (int i = 0; i < 2; ++i) {
      transport->Reply(format == NoticeFormat::Connector ? 200 : 202, format == NoticeFormat::Connector ? "1" : "");
    }
    EXPECT_TRUE(fakes::Await(notifier->Send(notice(reason))));
    EXPECT_TRUE(fakes::Await(notifier->Send(notice())));
    ASSERT_EQ(transport->requests.size(), 2u);
    const std::string& refused = *transport->requests[0].body;
    const std::string& recorded = *transport->requests[1].body;
    if (format == NoticeFormat::Connector) {
      EXPECT_EQ(refused, recorded);
      continue;
    }
    boost::json::value card = boost::json::parse(refused);
    const boost::json::array& blocks = card.at("attachments").at(0).at("content").at("body").as_array();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[1].at("text").as_string(), NotRecordedWarning(reason));
    EXPECT_EQ(blocks[1].at("color").as_string(), "Attention");
    EXPECT_EQ(blocks[2].at("type").as_string(), "FactSet");
    EXPECT_EQ(blocks[3].at("text").as_string(), "Alpha: " + std::string(kChoice));
    EXPECT_EQ(boost::json::parse(recorded).at("attachments").at(0).at("content").at("body").as_array().size(), 3u);
  }
  EXPECT_EQ(NotRecordedWarning("HTTP 503"),
            "Attention : ce choix n'a pas \xC3\xA9t\xC3\xA9 enregistr\xC3\xA9 dans Salesforce (HTTP 503).");
}

// A kept choice is told with the body a connector has always had; the later notices of the
// outbox (written since, given up) say so in a connector's text too, and every state but an
// immediate record has its line on the card.
TEST_F(NotifierTest, each_fate_of_a_choice_has_its_line) {
  struct Case {
    Recording recording;
    std::string cardLine;  // empty: no line
    bool connectorAsToday;
  } cases[] = {
      {Recording::Recorded, "", true},
      {Recording::Pending,
       "En attente : Salesforce ne peut pas enregistrer ce choix pour le moment (HTTP 503). Il sera "
       "enregistr\xC3\xA9 d\xC3\xA8s que Salesforce le permettra.",
       true},
      {Recording::NotRecorded, NotRecordedWarning("HTTP 503"), true},
      {Recording::RecordedLate, RecordingWarning(Recording::RecordedLate, ""), false},
      {Recording::GivenUp, NotRecordedWarning("HTTP 503"), false},
  };
  const std::string text = "Alpha: " + std::string(kChoice);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.recording));
    for (NoticeFormat format : {NoticeFormat::Connector, NoticeFormat::Workflows}) {
      transport->requests.clear();
      auto notifier = make(format);
      transport->Reply(format == NoticeFormat::Connector ? 200 : 202, format == NoticeFormat::Connector ? "1" : "");
      Notice n = notice();
      n.recording = c.recording;
      n.reason = "HTTP 503";
      EXPECT_TRUE(fakes::Await(notifier->Send(std::move(n))));
      ASSERT_EQ(transport->requests.size(), 1u);
      boost::json::value body = boost::json::parse(*transport->requests[0].body);
      if (format == NoticeFormat::Connector) {
        EXPECT_EQ(body.at("text").as_string(), c.connectorAsToday ? text : text + "\n\n" + c.cardLine);
        continue;
      }
      const boost::json::array& blocks = body.at("attachments").at(0).at("content").at("body").as_array();
      ASSERT_EQ(blocks.size(), c.cardLine.empty() ? 3u : 4u);
      if (!c.cardLine.empty()) {
        EXPECT_EQ(blocks[1].at("text").as_string(), c.cardLine);
      }
    }
  }
}

// Texts from Salesforce show literally on the card, whose facts keep their lines and whose title
// fits the choice; a connector's body is the one it has always been, whatever the card holds.
TEST_F(NotifierTest, the_card_shows_salesforce_texts_literally_and_the_connector_keeps_its_bytes) {
  const std::string name = "Garage *\xC3\x89toile* & Fils_Nord_ [site](https://example.invalid)";
  const std::string escaped = "Garage \\*\xC3\x89toile\\* & Fils\\_Nord\\_ \\[site\\]\\(https://example.invalid\\)";
  const std::string noStrategy = "Je ne souhaite pas appliquer de strat\xC3\xA9gie";
  Notice n{"0015g00000MbVqAAAV",
           name,
           noStrategy,
           "Client : " + name + "\nPlage : " + noStrategy,
           Recording::NotRecorded,
           "droits insuffisants sur le champ"};
  n.previous = "";
  n.cardText = "Client : " + escaped + "\nPlage : " + noStrategy;
  n.recordURL = "https://acme.lightning.force.com/lightning/r/Account/0015g00000MbVqAAAV/view";
  n.noStrategy = true;

  {
    auto connector = make(NoticeFormat::Connector);
    transport->Reply(200, "1");
    EXPECT_TRUE(fakes::Await(connector->Send(n)));
    const std::string asToday = TeamsMessage{NoticeTitle(name), n.text}.Encode();
    EXPECT_EQ(*transport->requests.back().body, asToday);
  }

  auto workflows = make(NoticeFormat::Workflows);
  transport->Reply(202, "");
  EXPECT_TRUE(fakes::Await(workflows->Send(n)));
  const boost::json::array blocks = cardBlocks();
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].at("text").as_string(),
            "Le client " + escaped + " ne souhaite pas de red\xC3\xA9marrage automatique");
  EXPECT_EQ(blocks[1].at("text").as_string(), NotRecordedWarning("droits insuffisants sur le champ"));
  EXPECT_EQ(blocks[2].at("type").as_string(), "FactSet");
  const boost::json::array& facts = blocks[2].at("facts").as_array();
  ASSERT_EQ(facts.size(), 4u);
  const std::pair<std::string, std::string> want[] = {
      {"Client", escaped},
      {"Compte Salesforce", "0015g00000MbVqAAAV"},
      {"Plage pr\xC3\xA9"
       "c\xC3\xA9"
       "dente",
       "aucune"},
      {"Nouvelle plage", noStrategy},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(facts[i].at("title").as_string(), want[i].first);
    EXPECT_EQ(facts[i].at("value").as_string(), want[i].second);
  }
  EXPECT_EQ(blocks[3].at("text").as_string(), "Client : " + escaped + "\n\nPlage : " + noStrategy);
  const boost::json::value card = boost::json::parse(*transport->requests.back().body);
  EXPECT_EQ(card.at("attachments").at(0).at("content").at("actions").at(0).at("url").as_string(), n.recordURL);
}

// The setting's address wins over the one the instance gives; with neither there is no button.
TEST_F(NotifierTest, the_record_button_follows_the_setting_then_the_instance) {
  struct Case {
    std::string pattern;
    std::string recordURL;
    std::optional<std::string> button;
  } cases[] = {
      {"", "", std::nullopt},
      {"", "https://acme.lightning.force.com/lightning/r/Account/001A/view",
       "https://acme.lightning.force.com/lightning/r/Account/001A/view"},
      {"https://crm.example/account/{id}?from={id}", "https://acme.lightning.force.com/x",
       "https://crm.example/account/001A?from=001A"},
      {"https://crm.example/account/", "", "https://crm.example/account/001A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto notifier = make(NoticeFormat::Workflows, c.pattern);
    transport->Reply(202, "");
    Notice n = notice();
    n.recordURL = c.recordURL;
    EXPECT_TRUE(fakes::Await(notifier->Send(std::move(n))));
    const boost::json::value body = boost::json::parse(*transport->requests.back().body);
    const boost::json::object& content = body.at("attachments").at(0).at("content").as_object();
    if (!c.button) {
      EXPECT_FALSE(content.contains("actions"));
      continue;
    }
    EXPECT_EQ(content.at("actions").at(0).at("url").as_string(), *c.button);
    EXPECT_EQ(content.at("actions").at(0).at("title").as_string(), "Ouvrir dans Salesforce");
  }
}

}  // namespace
}  // namespace pw::teams
