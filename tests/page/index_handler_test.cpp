#include "page/index_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "choices/choice_outbox.hpp"
#include "fakes/fake_transport.hpp"
#include "page/shared_limits.hpp"
#include "salesforce/schedule.hpp"

namespace pw::page {
namespace {

using ::testing::HasSubstr;

constexpr const char* kWebhook = "https://example.webhook.office.com/webhookb2/SECRET";
constexpr const char* kLoginReply =
    "<Envelope><Body><loginResponse><result><serverUrl>https://eu1.example.com/services/Soap/u/51.0/00D</serverUrl>"
    "<sessionId>S1</sessionId></result></loginResponse></Body></Envelope>";
constexpr const char* kAccount = R"({"attributes":{"type":"Account"},"Id":"001000000000001AAA","Name":"Alpha",)"
                                 R"("Server_Patch_Update_Preferences__c":"Mardi \u00e0 partir de 04:00"})";
constexpr const char* kId = "001000000000001";
// "Lundi à partir de 04:00", form-encoded.
constexpr const char* kChoiceForm = "patch-preference=Lundi+%C3%A0+partir+de+04%3A00";

// A request body that counts how often it is read.
class RecordingBody final : public web::BodySource {
 public:
  explicit RecordingBody(std::string body = "") : body_(std::move(body)) {}
  boost::asio::awaitable<void> ReadBody(web::BodySink& sink) override {
    ++reads;
    sink.Feed(body_);
    sink.Finish();
    co_return;
  }
  bool Abandoned() const override { return abandoned; }
  int reads = 0;
  bool abandoned = false;

 private:
  std::string body_;
};

TEST(accepted_flow, only_get_and_post_of_an_id_of_15_to_18_bytes) {
  struct Case {
    const char* method;
    std::string id;
    Flow flow;
  } cases[] = {
      {"GET", std::string(15, 'a'), Flow::Get},
      {"GET", std::string(18, 'a'), Flow::Get},
      {"POST", std::string(15, 'a'), Flow::Post},
      {"POST", std::string(18, 'a'), Flow::Post},
      {"GET", std::string(14, 'a'), Flow::None},
      {"POST", std::string(19, 'a'), Flow::None},
      {"GET", "", Flow::None},
      {"GET", "favicon.ico", Flow::None},
      {"get", std::string(15, 'a'), Flow::None},  // methods are case-sensitive
      {"Post", std::string(15, 'a'), Flow::None},
      {"HEAD", std::string(15, 'a'), Flow::None},
      {"PUT", std::string(15, 'a'), Flow::None},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptedFlow(c.method, c.id), c.flow) << c.method << " " << c.id;
}

std::filesystem::path freshFolder() {
  char name[] = "/tmp/pw-page-XXXXXX";
  return ::mkdtemp(name);
}

teams::OutboxOptions outboxIn(const std::filesystem::path& root) {
  teams::OutboxOptions options;
  options.folder = (root / "spool").string();
  return options;
}

// A signed-in session whose client talks to a fake Salesforce; the notice goes to a fake Teams
// through a notifier with its outbox, as the service's notices do.
struct Flows : ::testing::Test {
  fakes::LogCapture log;
  std::shared_ptr<fakes::FakeTransport> salesforce = std::make_shared<fakes::FakeTransport>();
  std::shared_ptr<fakes::FakeTransport> teams = std::make_shared<fakes::FakeTransport>();
  int logins = 0;
  salesforce::SalesforceSession session{
      salesforce::LoginSettings{.URL = "https://login.example.com",
                                .ClientID = "c",
                                .APIVersion = "51.0",
                                .User = "u",
                                .Password = "p",
                                .SecurityToken = "t"},
      [this](const salesforce::LoginSettings& s) -> boost::asio::awaitable<Result<salesforce::ClientPtr>> {
        ++logins;
        auto client = std::make_shared<salesforce_client::SalesforceClient>(
            salesforce_client::NewSalesforceClient(s.URL, s.ClientID, s.APIVersion, salesforce));
        if (auto in = co_await client->LoginWithPassword(s.User, s.Password, s.SecurityToken); !in) {
          co_return in.error();
        }
        co_return salesforce::ClientPtr(std::move(client));
      }};
  std::filesystem::path spoolRoot = freshFolder();
  ::pw::teams::Notifier notifier{kWebhook, ::pw::teams::NoticeFormat::Connector, teams, outboxIn(spoolRoot)};
  std::shared_ptr<tmpl::TemplateSet> tpl = std::make_shared<tmpl::TemplateSet>();
  PageContext context;
  IndexResponse results = BaseIndexResponse("Patch");

  Flows() {
    EXPECT_TRUE(tpl->AddFile("t.html",
                             "{{define \"teams-message\"}}Client : {{.Name}} / {{.PatchUpdatePreference}}"
                             "{{end}}{{define \"base\"}}found={{.Found}} success={{.Success}}{{end}}"));
    salesforce->Reply(200, kLoginReply);
    session.LoginRunner();
    salesforce->requests.clear();
    notifier.Spool().Open();
    context.appName = "Patch";
    context.tpl = tpl;
    context.session = &session;
    context.notifier = &notifier;
  }
  ~Flows() override { std::filesystem::remove_all(spoolRoot); }

  web::Request post(std::string rawQuery = "") const {
    web::Request r;
    r.method = "POST";
    r.path = std::string("/") + kId;
    r.rawQuery = std::move(rawQuery);
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.remote = "192.0.2.1";
    return r;
  }
};

TEST_F(Flows, get_looks_the_account_up_and_fills_the_page) {
  salesforce->Reply(200, kAccount);
  fakes::LogCapture lines;
  EXPECT_EQ(fakes::Await(GetFlow(context, kId, salesforce_client::Deadline::max(), results)), Outcome::Found);
  EXPECT_TRUE(results.Found);
  EXPECT_FALSE(results.Success);
  EXPECT_EQ(results.Account.ID, "001000000000001AAA");
  EXPECT_EQ(results.Account.Name, "Alpha");
  EXPECT_EQ(results.Account.PatchUpdatePreference, salesforce::ScheduleList[2]);
  ASSERT_EQ(salesforce->requests.size(), 1u);
  EXPECT_EQ(salesforce->requests[0].method, "GET");
  EXPECT_EQ(salesforce->requests[0].url, "https://eu1.example.com/services/data/v51.0/sobjects/Account/" +
                                             std::string(kId) + "?fields=Id,Name,Server_Patch_Update_Preferences__c");
  EXPECT_TRUE(teams->requests.empty());
  EXPECT_TRUE(lines.lines().empty());
}

TEST_F(Flows, post_looks_up_then_writes_the_choice_to_the_id_salesforce_gave_and_tells_teams) {
  salesforce->Reply(200, kAccount);
  salesforce->Reply(204, "");
  teams->Reply(200, "1");
  RecordingBody body(kChoiceForm);
  EXPECT_EQ(fakes::Await(PostFlow(context, post(), kId, body, results)), Outcome::Found);
  EXPECT_EQ(body.reads, 1);
  EXPECT_TRUE(results.Success);
  ASSERT_EQ(salesforce->requests.size(), 2u);
  EXPECT_EQ(salesforce->requests[0].method, "GET");
  const outbound::OutgoingRequest& write = salesforce->requests[1];
  EXPECT_EQ(write.method, "PATCH");
  EXPECT_EQ(write.url, "https://eu1.example.com/services/data/v51.0/sobjects/Account/001000000000001AAA");
  EXPECT_EQ(boost::json::parse(*write.body),
            (boost::json::object{{"Server_Patch_Update_Preferences__c", salesforce::ScheduleList[1]}}));
  ASSERT_EQ(teams->requests.size(), 1u);
  EXPECT_EQ(teams->requests[0].url, kWebhook);
  boost::json::value notice = boost::json::parse(*teams->requests[0].body);
  EXPECT_EQ(notice.at("title").as_string(), "Le client Alpha souhaite automatiser son reboot !");
  EXPECT_EQ(notice.at("text").as_string(), "Client : Alpha / " + std::string(salesforce::ScheduleList[1]));
}

// A write that Salesforce cannot take now is kept: the page says it is received, the account's
// page shows it pending, a newer choice replaces it without a write beside the outbox's, and the
// outbox writes the last one once Salesforce takes it, telling the staff.
TEST_F(Flows, post_during_maintenance_keeps_the_choice_until_the_outbox_writes_it) {
  choices::SystemTime clock{std::chrono::hours(500000)};
  choices::ChoiceOutboxOptions options;
  options.folder = (spoolRoot / "choices").string();
  options.now = [&clock] { return clock; };
  options.noticeText = [this](const salesforce::Account& a, const std::string& previous) {
    return NoticeText(context, a, previous);
  };
  choices::ChoiceOutbox outbox(options, session, notifier);
  outbox.Open();
  context.choices = &outbox;
  const std::string maintenance = fakes::ReadTestData("rest-error-maintenance.json");

  salesforce->Reply(200, kAccount);
  salesforce->Reply(503, maintenance);
  teams->Reply(200, "1");
  RecordingBody body(kChoiceForm);
  EXPECT_EQ(fakes::Await(PostFlow(context, post(), kId, body, results)), Outcome::Found);
  EXPECT_FALSE(results.Success);
  EXPECT_TRUE(results.Received);
  EXPECT_EQ(results.PendingChoice, salesforce::ScheduleList[1]);
  EXPECT_EQ(outbox.Pending(), 1u);
  ASSERT_EQ(teams->requests.size(), 1u);

  // The newer choice joins the outbox: the lookup alone goes to Salesforce.
  salesforce->requests.clear();
  salesforce->Reply(200, kAccount);
  teams->Reply(200, "1");
  RecordingBody newer("patch-preference=Jeudi+%C3%A0+partir+de+04%3A00");
  IndexResponse replaced = BaseIndexResponse("Patch");
  EXPECT_EQ(fakes::Await(PostFlow(context, post(), kId, newer, replaced)), Outcome::Found);
  EXPECT_TRUE(replaced.Received);
  EXPECT_EQ(salesforce->requests.size(), 1u);
  EXPECT_EQ(outbox.PendingFor(kId)->choice, salesforce::ScheduleList[4]);

  salesforce->Reply(200, kAccount);
  IndexResponse shown = BaseIndexResponse("Patch");
  EXPECT_EQ(fakes::Await(GetFlow(context, kId, salesforce_client::Deadline::max(), shown)), Outcome::Found);
  EXPECT_TRUE(shown.Pending);
  EXPECT_EQ(shown.PendingChoice, salesforce::ScheduleList[4]);

  // Still in maintenance: the try fails and waits longer; then Salesforce takes it.
  salesforce->requests.clear();
  salesforce->Reply(200, kAccount);
  salesforce->Reply(503, maintenance);
  fakes::Await(outbox.TryDue());
  EXPECT_EQ(salesforce->requests.size(), 2u);
  EXPECT_EQ(outbox.Pending(), 1u);
  fakes::Await(outbox.TryDue());  // not due yet: nothing is sent
  EXPECT_EQ(salesforce->requests.size(), 2u);
  clock += std::chrono::minutes(1);
  salesforce->Reply(200, kAccount);
  salesforce->Reply(204, "");
  teams->Reply(200, "1");
  fakes::Await(outbox.TryDue());
  ASSERT_EQ(salesforce->requests.size(), 4u);
  EXPECT_EQ(boost::json::parse(*salesforce->requests[3].body),
            (boost::json::object{{"Server_Patch_Update_Preferences__c", salesforce::ScheduleList[4]}}));
  EXPECT_EQ(outbox.Pending(), 0u);
  ASSERT_EQ(teams->requests.size(), 3u);
  EXPECT_THAT(*teams->requests[2].body, HasSubstr("Enregistr\u00e9 dans Salesforce"));
  EXPECT_TRUE(std::filesystem::is_empty(spoolRoot / "choices"));
}

// A pending choice that the account's field holds already is done without a write; one refused
// for good is dropped, and one still pending after a day is given up into failed/.
TEST_F(Flows, the_outbox_drops_what_is_done_refused_or_too_old) {
  choices::SystemTime clock{std::chrono::hours(500000)};
  choices::ChoiceOutboxOptions options;
  options.folder = (spoolRoot / "choices").string();
  options.now = [&clock] { return clock; };
  choices::ChoiceOutbox outbox(options, session, notifier);
  outbox.Open();
  auto keep = [&](const std::string& choice) {
    EXPECT_TRUE(fakes::Await(outbox.Keep(choices::NewChoice{kId, "Alpha", choice, "", "HTTP 503", false})));
  };

  keep(std::string(salesforce::ScheduleList[2]));  // what kAccount holds
  salesforce->Reply(200, kAccount);
  fakes::Await(outbox.TryDue());
  EXPECT_EQ(salesforce->requests.size(), 1u);
  EXPECT_EQ(outbox.Pending(), 0u);

  keep(std::string(salesforce::ScheduleList[1]));
  salesforce->Reply(200, kAccount);
  salesforce->Reply(400, R"([{"message":"bad value","errorCode":"INVALID_OR_NULL_FOR_RESTRICTED_PICKLIST"}])");
  fakes::LogCapture lines;
  fakes::Await(outbox.TryDue());
  EXPECT_EQ(outbox.Pending(), 0u);
  EXPECT_THAT(lines.text(), HasSubstr("[ERROR] choice of account 001000000000001 (Lundi"));
  EXPECT_FALSE(std::filesystem::exists(spoolRoot / "choices" / "failed"));

  keep(std::string(salesforce::ScheduleList[1]));
  clock += std::chrono::hours(25);
  fakes::Await(outbox.TryDue());
  EXPECT_EQ(outbox.Pending(), 0u);
  EXPECT_TRUE(std::filesystem::exists(spoolRoot / "choices" / "failed" / "001000000000001.choice"));
  EXPECT_THAT(lines.text(), HasSubstr("given up after 0 tries"));
}

// The notice goes to the notifier, which queues it in its outbox when Teams cannot be reached;
// without the "teams-message" template, nothing is posted, and the choice is still written.
TEST_F(Flows, post_hands_the_notice_to_the_notifier_and_its_outbox) {
  salesforce->Reply(200, kAccount);
  salesforce->Reply(204, "");
  teams->Fail("Failed to connect to example.webhook.office.com port 443: Connection refused");
  RecordingBody body(kChoiceForm);
  EXPECT_EQ(fakes::Await(PostFlow(context, post(), kId, body, results)), Outcome::Found);
  EXPECT_TRUE(results.Success);
  ASSERT_EQ(teams->requests.size(), 1u);
  EXPECT_EQ(teams->requests[0].timeout, ::pw::outbound::kExchangeTimeout);
  EXPECT_EQ(notifier.Spool().Pending(), 1u);
  EXPECT_THAT(log.text(), HasSubstr("[INFO] Teams notice for account 001000000000001AAA ("));
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("SECRET")));

  auto untold = std::make_shared<tmpl::TemplateSet>();
  EXPECT_TRUE(untold->AddFile("t.html", "{{define \"base\"}}{{end}}"));
  context.tpl = untold;
  salesforce->Reply(200, kAccount);
  salesforce->Reply(204, "");
  RecordingBody again(kChoiceForm);
  IndexResponse written = BaseIndexResponse("Patch");
  EXPECT_EQ(fakes::Await(PostFlow(context, post(), kId, again, written)), Outcome::Found);
  EXPECT_TRUE(written.Success);
  EXPECT_EQ(teams->requests.size(), 1u);
  EXPECT_EQ(notifier.Spool().Pending(), 1u);
}

// Past its deadline nobody would see a POST's outcome: its choice is not written, and no
// notice goes out.
TEST_F(Flows, post_past_its_deadline_writes_nothing) {
  salesforce->Reply(200, kAccount);
  salesforce->Reply(204, "");
  teams->Reply(200, "1");
  web::Request late = post();
  late.deadline = std::chrono::steady_clock::now();
  RecordingBody body(kChoiceForm);
  EXPECT_EQ(fakes::Await(PostFlow(context, late, kId, body, results)), Outcome::Found);
  EXPECT_FALSE(results.Success);
  ASSERT_EQ(salesforce->requests.size(), 1u);
  EXPECT_EQ(salesforce->requests[0].method, "GET");
  EXPECT_TRUE(teams->requests.empty());
}

// The choice may also come in the query; one that is not a schedule writes nothing.
TEST_F(Flows, post_of_a_choice_that_is_no_schedule_writes_and_tells_nothing) {
  for (std::string form : {"patch-preference=Lundi", "patch-preference=lundi+%C3%A0+partir+de+04%3A00", ""}) {
    salesforce->Reply(200, kAccount);
    RecordingBody body(form);
    IndexResponse page = BaseIndexResponse("Patch");
    EXPECT_EQ(fakes::Await(PostFlow(context, post(), kId, body, page)), Outcome::Found) << form;
    EXPECT_FALSE(page.Success) << form;
  }
  EXPECT_EQ(salesforce->requests.size(), 3u);  // the three lookups, no write
  EXPECT_TRUE(teams->requests.empty());

  salesforce->Reply(200, kAccount);
  salesforce->Reply(204, "");
  teams->Reply(200, "1");
  RecordingBody empty;
  EXPECT_EQ(fakes::Await(PostFlow(context, post(kChoiceForm), kId, empty, results)), Outcome::Found);
  EXPECT_TRUE(results.Success);
}

// Staff hear of every choice, also one that Salesforce refused; an ended session is renewed
// once and the write sent again with the new one.
TEST_F(Flows, post_write_refused_still_tells_teams_and_an_ended_session_is_renewed) {
  salesforce->Reply(200, kAccount);
  salesforce->Reply(400, R"([{"message":"bad value","errorCode":"FIELD_CUSTOM_VALIDATION_EXCEPTION"}])");
  teams->Reply(200, "1");
  RecordingBody refusedBody(kChoiceForm);
  EXPECT_EQ(fakes::Await(PostFlow(context, post(), kId, refusedBody, results)), Outcome::Found);
  EXPECT_FALSE(results.Success);
  EXPECT_EQ(teams->requests.size(), 1u);
  EXPECT_EQ(logins, 1);

  salesforce->Reply(200, kAccount);
  salesforce->Reply(401, fakes::ReadTestData("rest-error-invalid-session-id.json"));
  salesforce->Reply(200, kLoginReply);
  salesforce->Reply(204, "");
  teams->Reply(200, "1");
  RecordingBody body(kChoiceForm);
  IndexResponse renewed = BaseIndexResponse("Patch");
  EXPECT_EQ(fakes::Await(PostFlow(context, post(), kId, body, renewed)), Outcome::Found);
  EXPECT_TRUE(renewed.Success);
  EXPECT_EQ(logins, 2);
  EXPECT_EQ(salesforce->requests.back().method, "PATCH");
  EXPECT_EQ(teams->requests.size(), 2u);
}

// A failed lookup gives the base page, logs the id escaped, and a POST's body is never read.
TEST_F(Flows, a_failed_lookup_is_logged_and_a_post_never_reads_its_body) {
  struct Case {
    const char* what;
    std::function<void(fakes::FakeTransport&)> script;
    std::size_t lines;  // the client's lines, then the flow's
    Outcome outcome;
  } cases[] = {
      {"not found", [](auto& t) { t.Reply(404, fakes::ReadTestData("rest-error-not-found.json")); }, 4,
       Outcome::NotFound},
      // Only Salesforce's word that there is no such account makes the link invalid.
      {"transport", [](auto& t) { t.Fail("Connection refused"); }, 2, Outcome::Unavailable},
      {"5xx", [](auto& t) { t.Reply(503, "down for maintenance"); }, 4, Outcome::Unavailable},
  };
  for (const auto& c : cases) {
    for (Flow flow : {Flow::Get, Flow::Post}) {
      fakes::LogCapture lines;
      c.script(*salesforce);
      RecordingBody body(kChoiceForm);
      IndexResponse page = BaseIndexResponse("Patch");
      Outcome outcome =
          flow == Flow::Get
              ? fakes::Await(GetFlow(context, "001\n00000000001", salesforce_client::Deadline::max(), page))
              : fakes::Await(PostFlow(context, post(), "001\n00000000001", body, page));
      EXPECT_EQ(outcome, c.outcome) << c.what;
      EXPECT_EQ(page.Unavailable, c.outcome == Outcome::Unavailable) << c.what;
      EXPECT_FALSE(page.Found || page.Success) << c.what;
      EXPECT_EQ(body.reads, 0) << c.what;
      ASSERT_EQ(lines.lines().size(), c.lines) << c.what;
      EXPECT_EQ(lines.lines().back(), "[ERROR] Salesforce returned no object with survey id 001\\n00000000001")
          << c.what;
    }
  }
  EXPECT_TRUE(teams->requests.empty());
  EXPECT_EQ(logins, 1);  // neither failure is an ended session
}

TEST_F(Flows, serve_index_renders_the_base_page_with_the_page_headers) {
  salesforce->Reply(200, kAccount);
  web::Request get = post();
  get.method = "GET";
  RecordingBody body;
  web::Response page = fakes::Await(ServeIndex(context, get, kId, body));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "found=true success=false");
  const std::pair<std::string, std::string> noIndex{"X-Robots-Tag", "noindex, nofollow"};
  EXPECT_THAT(page.headers, ::testing::Contains(std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
  EXPECT_THAT(page.headers, ::testing::Contains(noIndex));

  web::Response other = fakes::Await(ServeIndex(context, get, "favicon.ico", body));
  EXPECT_EQ(other.body, "found=false success=false");
  EXPECT_THAT(other.headers, ::testing::Contains(noIndex));
  EXPECT_EQ(salesforce->requests.size(), 1u);
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("S1")));
}

// Everything a request may spend is decided before Salesforce is asked anything.
TEST_F(Flows, the_gates_answer_before_any_exchange) {
  PageLimits limits;
  limits.pagesPerMinute = 8;          // bursts of four
  limits.failedLookupsPerMinute = 1;  // bursts of two
  context.guards = std::make_shared<PageGuards>(limits);
  auto signer = LinkSigner::FromSetting(std::string(32, 's'));
  ASSERT_TRUE(signer);
  context.signer = std::make_shared<const LinkSigner>(std::move(*signer));
  web::Request get = post("k=" + context.signer->Sign(kId));
  get.method = "GET";
  auto from = [&](std::string client, std::string query) {
    web::Request r = get;
    r.remote = std::move(client);
    r.rawQuery = std::move(query);
    return r;
  };
  RecordingBody body;

  // The client's page rate: 429 with the seconds until the next token.
  for (int i = 0; i < 4; ++i) {
    salesforce->Reply(200, kAccount);
    EXPECT_EQ(fakes::Await(ServeIndex(context, get, kId, body)).body, "found=true success=false");
  }
  web::Response limited = fakes::Await(ServeIndex(context, get, kId, body));
  EXPECT_EQ(limited.status, 429u);
  EXPECT_THAT(limited.headers, ::testing::Contains(std::pair<std::string, std::string>{"Retry-After", "8"}));

  // Refused signatures are charged; a link that verifies never is, and is still served.
  for (const char* client : {"2001:db8::1", "2001:db8::2"}) {
    EXPECT_EQ(fakes::Await(ServeIndex(context, from(client, "k=forged"), kId, body)).status, 200u);
  }
  EXPECT_EQ(fakes::Await(ServeIndex(context, from("2001:db8::3", "k=forged"), kId, body)).status, 429u);
  salesforce->Reply(200, kAccount);
  EXPECT_EQ(fakes::Await(ServeIndex(context, from("2001:db8::4", get.rawQuery), kId, body)).body,
            "found=true success=false");

  // Nobody waits any more: 503 and no lookup.
  RecordingBody gone;
  gone.abandoned = true;
  web::Response abandoned = fakes::Await(ServeIndex(context, from("192.0.2.9", get.rawQuery), kId, gone));
  EXPECT_EQ(abandoned.status, 503u);
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"X-Content-Type-Options", "nosniff"},
           {"Referrer-Policy", "no-referrer"},
           {"X-Frame-Options", "DENY"},
           {"Cache-Control", "no-store"},
           {"X-Robots-Tag", "noindex, nofollow"},
           {"Content-Security-Policy", std::string(kDefaultContentSecurityPolicy)}}) {
    EXPECT_THAT(abandoned.headers, ::testing::Contains(header)) << "the abandoned request's 503";
  }
  EXPECT_EQ(salesforce->requests.size(), 5u);
  EXPECT_EQ(body.reads + gone.reads, 0);
}

// A lookup that finds its account gives its reservation back; one that Salesforce could not
// answer is not charged either: the page says the service is unavailable.
TEST_F(Flows, only_an_unknown_account_is_charged_as_a_failed_lookup) {
  PageLimits limits;
  limits.failedLookupsPerMinute = 1;  // bursts of two
  limits.pagesPerMinute = 0;
  context.guards = std::make_shared<PageGuards>(limits);
  web::Request get = post();
  get.method = "GET";
  RecordingBody body;
  for (int i = 0; i < 3; ++i) salesforce->Reply(200, kAccount);
  for (int i = 0; i < 3; ++i) salesforce->Fail("Connection refused");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fakes::Await(ServeIndex(context, get, kId, body)).status, 200u) << i;
  for (int i = 0; i < 2; ++i) {
    salesforce->Reply(404, fakes::ReadTestData("rest-error-not-found.json"));
    EXPECT_EQ(fakes::Await(ServeIndex(context, get, kId, body)).status, 200u);
  }
  EXPECT_EQ(fakes::Await(ServeIndex(context, get, kId, body)).status, 429u);
  EXPECT_EQ(salesforce->requests.size(), 8u);
}

// Body memory is taken as the body arrives, never from what its head declares, and the values
// a url-encoded body gives count too: past the client's share, 503 and nothing written.
TEST_F(Flows, body_memory_is_taken_as_it_arrives_within_the_clients_share) {
  PageLimits limits;
  limits.bodyMemory = 1 << 20;  // an eighth, 128 KiB, for one client
  context.guards = std::make_shared<PageGuards>(limits);
  std::string emptyValues;
  while (emptyValues.size() < 100 * 1024) emptyValues += "patch-preference=&";
  struct Case {
    const char* what;
    std::string declared;
    std::string body;
    unsigned status;
  } cases[] = {
      {"a declared 44 MB that does not come", "44040192", kChoiceForm, 200},
      {"a body past the share", "", std::string(200 * 1024, 'x'), 503},
      {"a text within the share whose empty values are not", "", emptyValues, 503},
  };
  for (const auto& c : cases) {
    salesforce->requests.clear();
    salesforce->Reply(200, kAccount);
    if (c.status == 200) {
      salesforce->Reply(204, "");
      teams->Reply(200, "1");
    }
    web::Request r = post();
    if (!c.declared.empty()) r.headers.emplace_back("Content-Length", c.declared);
    RecordingBody body(c.body);
    web::Response response = fakes::Await(ServeIndex(context, r, kId, body));
    EXPECT_EQ(response.status, c.status) << c.what;
    EXPECT_EQ(salesforce->requests.size(), c.status == 200 ? 2u : 1u) << c.what;  // the lookup, then the write
    EXPECT_EQ(context.guards->bodies.InUseForTesting(), 0u) << c.what;
  }
}

// A link hammered from any number of addresses costs its account's budget and no more; ids not
// found of late share one budget, whose refusal shows the unavailable state and charges nothing.
TEST_F(Flows, reads_of_an_account_and_lookups_of_unknown_ids_have_budgets_of_their_own) {
  PageLimits limits;
  limits.pagesPerMinute = 0;
  limits.accountReadsPerMinute = 3;         // bursts of three
  limits.sharedFailedLookupsPerMinute = 4;  // bursts of two
  limits.failedLookupsPerMinute = 1;        // bursts of two per client
  context.guards = std::make_shared<PageGuards>(limits);
  context.tpl = tpl;
  EXPECT_TRUE(tpl->AddFile("u.html", "{{define \"base\"}}found={{.Found}} unavailable={{.Unavailable}}{{end}}"));
  RecordingBody body;
  auto get = [&](std::string client, std::string_view id) {
    web::Request r = post();
    r.method = "GET";
    r.remote = std::move(client);
    return fakes::Await(ServeIndex(context, r, id, body));
  };
  // The account's first lookup passes on the shared budget and its own; once found, on its own.
  for (int i = 0; i < 3; ++i) salesforce->Reply(200, kAccount);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(get("2001:db8:" + std::to_string(i) + "::1", kId).body, "found=true unavailable=false") << i;
  }
  web::Response spent = get("2001:db8:9::1", kId);
  EXPECT_EQ(spent.status, 429u);
  EXPECT_EQ(spent.body, "found=false unavailable=true");
  // Its 18-character form is the same account.
  EXPECT_EQ(get("2001:db8:a::1", std::string(kId) + "AAA").status, 429u);
  EXPECT_EQ(salesforce->requests.size(), 3u);

  // Unknown ids: the account's first lookup gave its shared token back, so two pass, and are charged.
  for (int i = 0; i < 2; ++i) {
    salesforce->Reply(404, fakes::ReadTestData("rest-error-not-found.json"));
    EXPECT_EQ(get("192.0.2.1" + std::to_string(i), "0015g00000Z000000" + std::to_string(i)).body,
              "found=false unavailable=false");
  }
  web::Response shared = get("192.0.2.99", "0015g00000Z0000009");
  EXPECT_EQ(shared.status, 503u);
  EXPECT_EQ(shared.body, "found=false unavailable=true");
  EXPECT_EQ(salesforce->requests.size(), 5u);
  // The refused visitor was not charged: its own failed lookups are untouched.
  EXPECT_FALSE(context.guards->failedLookups.Take("192.0.2.99"));
  EXPECT_FALSE(context.guards->failedLookups.Take("192.0.2.99"));
}

}  // namespace
}  // namespace pw::page

namespace pw::page {
namespace {

std::string headerOf(const web::Response& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

// A reload swaps the whole context between requests: a page is rendered with the templates and
// the policy of one context, never a mix, and a context still in use is never freed under it.
TEST(index_handler, concurrent_requests_see_one_whole_context_while_reloads_replace_it) {
  auto contextOf = [](std::string_view version) {
    auto templates = std::make_shared<tmpl::TemplateSet>();
    EXPECT_TRUE(templates->AddFile("t.html", "{{define \"base\"}}page " + std::string(version) + "{{end}}"));
    PageContext context;
    context.appName = "Patch";
    context.tpl = templates;
    context.contentSecurityPolicy = "policy " + std::string(version);
    return context;
  };
  IndexHandler handler(contextOf("v1"));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, served{0};
  std::vector<std::thread> visitors;
  for (int t = 0; t < 3; ++t) {
    visitors.emplace_back([&] {
      web::Request get;
      get.method = "GET";
      get.path = "/";
      get.remote = "192.0.2.1";
      while (!done.load()) {
        RecordingBody body;
        web::Response page = fakes::Await(handler.Serve(get, "", body));
        std::string version = page.body.substr(page.body.rfind(' ') + 1);
        if (page.body.substr(0, 5) != "page " || headerOf(page, "Content-Security-Policy") != "policy " + version) {
          ++mixed;
        }
        ++served;
      }
    });
  }
  for (int i = 0; i < 300 || served.load() < 300; ++i) handler.Reload(contextOf(i % 2 ? "v1" : "v2"));
  done = true;
  for (auto& visitor : visitors) visitor.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GE(served.load(), 300);
}

}  // namespace
}  // namespace pw::page

namespace pw::page {
namespace {

// Shared limits that answer as told, and keep what was asked and handed back.
struct ScriptedShared final : SharedLimits {
  boost::asio::awaitable<std::optional<Admission>> Admit(const AdmissionAsk& ask, const PageLimits&) override {
    asked.push_back(ask);
    co_return next;
  }
  void GiveBack(Bucket bucket, std::string key) override { back.emplace_back(bucket, std::move(key)); }
  std::optional<Admission> next;
  std::vector<AdmissionAsk> asked;
  std::vector<std::pair<Bucket, std::string>> back;
};

TEST_F(Flows, with_shared_limits_their_one_answer_decides_and_without_it_the_instances_share_does) {
  PageLimits limits;
  limits.pagesPerMinute = 8;  // bursts of four, two for each of two instances
  context.guards = std::make_shared<PageGuards>(limits, nullptr, Clock::now, 2);
  auto shared = std::make_shared<ScriptedShared>();
  context.guards->shared = shared;
  web::Request get = post();
  get.method = "GET";
  RecordingBody body;
  auto serve = [&](const web::Request& r) { return fakes::Await(ServeIndex(context, r, kId, body)); };
  auto retryAfter = [](const web::Response& response) {
    for (const auto& [name, value] : response.headers) {
      if (name == "Retry-After") return value;
    }
    return std::string();
  };

  // Each refusal as the instance's own guards answer it, and no exchange.
  struct Refusal {
    Admission::Verdict verdict;
    unsigned status;
    std::string retryAfter;
  } refusals[] = {
      {Admission::Verdict::PageRate, 429, "7"},
      {Admission::Verdict::FailedLookups, 429, "7"},
      {Admission::Verdict::SharedFailedLookups, 503, "5"},
      {Admission::Verdict::AccountReads, 429, "7"},
  };
  for (const auto& refusal : refusals) {
    shared->next = Admission{.verdict = refusal.verdict, .wait = std::chrono::seconds(7)};
    web::Response response = serve(get);
    EXPECT_EQ(response.status, refusal.status);
    EXPECT_EQ(retryAfter(response), refusal.retryAfter);
  }
  EXPECT_TRUE(salesforce->requests.empty());
  EXPECT_TRUE(shared->back.empty());  // a refused request took nothing

  // Admitted, but the allowance let no call: the outage, no exchange, its tokens handed back.
  shared->next = Admission{};
  EXPECT_EQ(serve(get).body, "found=false success=false");
  EXPECT_TRUE(salesforce->requests.empty());
  using P = std::pair<Bucket, std::string>;
  EXPECT_THAT(shared->back,
              ::testing::ElementsAre(P{Bucket::FailedLookups, "192.0.2.1"}, P{Bucket::SharedFailedLookups, ""}));
  shared->back.clear();
  // Found: the failed-lookup tokens go back, the call was spent.
  shared->next = Admission{.lookupCall = true};
  salesforce->Reply(200, kAccount);
  EXPECT_EQ(serve(get).body, "found=true success=false");
  EXPECT_THAT(shared->back,
              ::testing::ElementsAre(P{Bucket::FailedLookups, "192.0.2.1"}, P{Bucket::SharedFailedLookups, ""}));
  // The account is known from now on, and the request says so.
  EXPECT_TRUE(shared->asked.back().known == false);
  shared->next = Admission{.lookupCall = true};
  salesforce->Reply(200, kAccount);
  serve(get);
  EXPECT_TRUE(shared->asked.back().known);
  EXPECT_EQ(shared->asked.back().account, "001000000000001");
  EXPECT_FALSE(shared->asked.back().post);

  // Unreachable: the instance's own buckets, at its half of the settings.
  shared->next = std::nullopt;
  for (int i = 0; i < 2; ++i) {
    salesforce->Reply(200, kAccount);
    EXPECT_EQ(serve(get).status, 200u) << i;
  }
  EXPECT_EQ(serve(get).status, 429u);
}

TEST_F(Flows, with_shared_limits_a_post_writes_only_with_the_write_and_call_it_was_granted) {
  context.guards = std::make_shared<PageGuards>(PageLimits{});
  auto shared = std::make_shared<ScriptedShared>();
  context.guards->shared = shared;
  RecordingBody body(kChoiceForm);
  // The write limit reached: nothing is written, the call goes back. (A POST's page is rendered
  // without the account.)
  shared->next = Admission{.lookupCall = true, .write = false};
  salesforce->Reply(200, kAccount);
  EXPECT_EQ(fakes::Await(ServeIndex(context, post(), kId, body)).body, "found=false success=false");
  EXPECT_EQ(salesforce->requests.size(), 1u);
  EXPECT_TRUE(shared->asked.back().post);
  EXPECT_THAT(log.text(), HasSubstr("write limit reached for account 001000000000001AAA"));
  // Granted both: written.
  shared->back.clear();
  shared->next = Admission{.lookupCall = true, .write = true, .writeCall = true};
  salesforce->Reply(200, kAccount);
  salesforce->Reply(204, "");
  teams->Reply(200, "1");
  RecordingBody again(kChoiceForm);
  EXPECT_EQ(fakes::Await(ServeIndex(context, post(), kId, again)).body, "found=false success=true");
  EXPECT_EQ(salesforce->requests.size(), 3u);
  using P = std::pair<Bucket, std::string>;
  EXPECT_THAT(shared->back, ::testing::ElementsAre(P{Bucket::FailedLookups, "192.0.2.1"}));
}

}  // namespace
}  // namespace pw::page
