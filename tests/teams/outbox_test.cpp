#include "teams/outbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fakes/fake_transport.hpp"
#include "metrics/metrics.hpp"
#include "support/durable_file.hpp"

namespace pw::teams {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The path carries a marker that the give-up test looks for in the log: lines that name the
// webhook show its scheme and host alone.
constexpr const char* kWebhook = "https://example.webhook.office.com/webhookb2/SECRET-PATH/IncomingWebhook/KEY";
// The escapes are the two UTF-8 bytes of "à", so the text does not depend on the encoding of the
// source. The space after \xA0 also ends the hex escape.
constexpr const char* kChoice = "Mardi \xC3\xA0 partir de 04:00";

// Lists regular files only, so the failed/ subfolder never counts as a spooled notice. The names
// are sorted because directory_iterator gives no fixed order, and a folder that does not exist
// gives an empty list.
std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A webhook that holds each exchange, without holding the thread it runs on, until the test
// answers it: a try that takes longer than the caller's wait.
class HeldTransport final : public outbound::Transport {
 public:
  boost::asio::awaitable<Result<outbound::Reply>> SendAsync(const outbound::OutgoingRequest& request) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, hours(1));
    {
      std::lock_guard lock(mutex_);
      requests.push_back(request);
      held_ = &timer;
    }
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mutex_);
    held_ = nullptr;
    co_return std::move(*answer_);
  }

  // Ends the exchange held with `answer`.
  void Answer(Result<outbound::Reply> answer) {
    std::lock_guard lock(mutex_);
    answer_.emplace(std::move(answer));
    boost::asio::steady_timer* held = held_;
    boost::asio::post(held->get_executor(), [held] { held->cancel(); });
  }

  std::vector<outbound::OutgoingRequest> requests;

 private:
  std::mutex mutex_;
  boost::asio::steady_timer* held_ = nullptr;
  std::optional<Result<outbound::Reply>> answer_;
};

// Polls, for a change made on the outbox's thread, at most 5 s.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(milliseconds(10));
  return condition();
}

std::string lastFailureIn(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("last-failure ")) return line.substr(13);
  }
  return {};
}

// An outbox on a fresh folder, with a clock that moves only when told and a scripted webhook.
class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() {
    // mkdtemp writes the unique name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/pw-outbox-XXXXXX";
    root_ = ::mkdtemp(name);
    // The subfolder does not exist yet: Open() has to create it, which lets a test check the
    // permissions it gets.
    folder = root_ / "spool";
  }
  ~OutboxTest() override { fs::remove_all(root_); }

  std::unique_ptr<Outbox> make(const std::shared_ptr<outbound::Transport>& webhook = nullptr) {
    OutboxOptions options;
    options.folder = folder.string();
    options.url = kWebhook;
    options.transport = webhook ? webhook : transport;
    options.now = [this] { return clock; };
    options.limit = limit;
    options.firstTryWait = milliseconds(50);
    options.schedule.first = schedule.first;
    return std::make_unique<Outbox>(std::move(options));
  }

  // Stands for the result of the first try, made before the notice is queued. That try counts: a
  // notice delivered at the first attempt from the spool is logged as "after 2 tries".
  static TryResult failed(std::string reason, std::optional<std::string> retryAfter = std::nullopt) {
    return TryResult{TryOutcome::Transient, std::move(reason), std::move(retryAfter)};
  }

  // Bodies in the order of sending, failed tries included, so a notice that is retried appears
  // once per try.
  std::vector<std::string> sentBodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : transport->requests) bodies.push_back(*r.body);
    return bodies;
  }

  fs::path root_;
  fs::path folder;
  SystemTime clock{seconds(1765800000)};
  std::size_t limit = 10000;
  RetrySchedule schedule;
  std::shared_ptr<fakes::FakeTransport> transport = std::make_shared<fakes::FakeTransport>();
};

TEST_F(OutboxTest, delivers_every_due_notice_earliest_first_and_removes_the_files) {
  fakes::LogCapture log;
  auto outbox = make();
  outbox->Open();
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  const SystemTime start = clock;
  // Due at +100 s, at the day's limit (+5 s + 24 h), and at +40 s: the order of due times is
  // not the order of queueing.
  ASSERT_TRUE(
      fakes::Await(outbox->Enqueue("{\"n\":1}", NoticeFormat::Connector, "001A", kChoice, failed("HTTP 503", "100"))));
  clock += seconds(5);
  ASSERT_TRUE(fakes::Await(
      outbox->Enqueue("{\"n\":2}", NoticeFormat::Workflows, "001B", kChoice, failed("HTTP 429", "86400"))));
  clock += seconds(5);
  ASSERT_TRUE(fakes::Await(outbox->Enqueue("{\"n\":3}", NoticeFormat::Connector, "001C", kChoice, failed("HTTP 503"))));
  EXPECT_EQ(filesIn(folder).size(), 3u);

  clock = start + seconds(39);
  fakes::Await(outbox->SendDue());  // nothing is due yet
  EXPECT_TRUE(transport->requests.empty());
  clock = start + seconds(40);  // the third is due: the two queued before it do not hold it back
  transport->Reply(200, "1");
  fakes::Await(outbox->SendDue());
  EXPECT_THAT(sentBodies(), ElementsAre("{\"n\":3}"));
  clock = start + seconds(150);
  transport->Reply(503, "");  // the first fails again: the next try is 60 s later
  fakes::Await(outbox->SendDue());
  EXPECT_THAT(sentBodies(), ElementsAre("{\"n\":3}", "{\"n\":1}"));
  clock = start + seconds(210);
  transport->Reply(200, "1");
  fakes::Await(outbox->SendDue());
  EXPECT_EQ(outbox->Pending(), 1u);
  EXPECT_EQ(filesIn(folder).size(), 1u);
  clock = start + seconds(5) + hours(24) - milliseconds(1);
  fakes::Await(outbox->SendDue());
  EXPECT_EQ(transport->requests.size(), 3u);
  clock += milliseconds(1);  // the wait Teams asked for ends at the limit: one last try
  transport->Reply(202, "");
  fakes::Await(outbox->SendDue());
  EXPECT_THAT(sentBodies(), ElementsAre("{\"n\":3}", "{\"n\":1}", "{\"n\":1}", "{\"n\":2}"));
  EXPECT_EQ(transport->requests[1].timeout, outbound::kExchangeTimeout);  // a retry is cut no shorter
  EXPECT_EQ(transport->requests[1].redirects, outbound::Redirects::SameOrigin);
  EXPECT_EQ(transport->requests[1].url, kWebhook);
  EXPECT_EQ(outbox->Pending(), 0u);
  EXPECT_TRUE(filesIn(folder).empty());
  const std::string about = "[INFO] Teams notice for account ";
  const std::string choice = " (" + std::string(kChoice) + ")";
  EXPECT_THAT(log.lines(), ElementsAre(about + "001A" + choice + " queued: HTTP 503; next try in 100.0 s",
                                       about + "001B" + choice + " queued: HTTP 429; next try in 86400.0 s",
                                       about + "001C" + choice + " queued: HTTP 503; next try in 30.0 s",
                                       about + "001C" + choice + " delivered after 2 tries",
                                       about + "001A" + choice + " delivered after 3 tries",
                                       about + "001B" + choice + " delivered after 2 tries"));
}

TEST_F(OutboxTest, a_full_spool_takes_no_further_notice_until_one_leaves_it) {
  metrics::Enable("test", "");
  auto dropped = [] {
    // The space at the end belongs to the search text, so that the number starts right after the
    // match.
    const std::string series = R"(patchwindow_teams_notices_dropped_total{reason="spool_full"} )";
    std::string text = metrics::Scrape();
    std::size_t at = text.find(series);
    // A missing series gives -1. If it only appeared with the first drop, the difference below
    // would be 1 - (-1) = 2 and the test would fail, so the series has to exist before anything is
    // dropped.
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + series.size()));
  };
  // The test compares differences because the counter belongs to the process, not to this outbox.
  const double droppedBefore = dropped();
  limit = 2;
  auto outbox = make();
  outbox->Open();
  ASSERT_TRUE(fakes::Await(outbox->Enqueue("{\"n\":1}", NoticeFormat::Connector, "001A", kChoice, failed("HTTP 503"))));
  // The wait of an hour keeps this notice in the spool when the first one leaves it at +30 s.
  ASSERT_TRUE(
      fakes::Await(outbox->Enqueue("{\"n\":2}", NoticeFormat::Connector, "001B", kChoice, failed("HTTP 429", "3600"))));
  // Capturing starts here, which leaves out the two "queued" lines above.
  fakes::LogCapture log;
  EXPECT_FALSE(
      fakes::Await(outbox->Enqueue("{\"n\":3}", NoticeFormat::Connector, "001C", kChoice, failed("HTTP 503"))));
  EXPECT_THAT(log.lines(), ElementsAre("[ERROR] Teams notice for account 001C (" + std::string(kChoice) +
                                       ") could not be queued: the spool holds 2 notices, its limit "
                                       "(NOTICE_SPOOL_LIMIT)"));
  // The refused notice is counted once, and neither the files nor the pending count change.
  EXPECT_EQ(dropped() - droppedBefore, 1);
  EXPECT_EQ(filesIn(folder).size(), 2u);
  EXPECT_EQ(outbox->Pending(), 2u);

  // The first notice is due now, and its delivery frees one of the two places.
  clock += seconds(30);
  transport->Reply(200, "1");
  fakes::Await(outbox->SendDue());
  EXPECT_EQ(outbox->Pending(), 1u);
  EXPECT_TRUE(fakes::Await(outbox->Enqueue("{\"n\":4}", NoticeFormat::Connector, "001D", kChoice, failed("HTTP 503"))));
  EXPECT_EQ(filesIn(folder).size(), 2u);
  // A notice that finds a place does not touch the counter.
  EXPECT_EQ(dropped() - droppedBefore, 1);
}

TEST_F(OutboxTest, retry_after_puts_the_next_try_off_and_never_brings_it_forward) {
  auto outbox = make();
  outbox->Open();
  ASSERT_TRUE(fakes::Await(outbox->Enqueue("{}", NoticeFormat::Workflows, "001A", kChoice, failed("HTTP 429", "90"))));
  auto triesAfter = [&](seconds step) {
    clock += step;
    fakes::Await(outbox->SendDue());
    return transport->requests.size();
  };
  EXPECT_EQ(triesAfter(seconds(89)), 0u);
  outbound::Reply throttled{429, "", {}};
  throttled.retryAfter = "10";  // less than the 60 s that a second failure waits: no effect
  transport->Reply(throttled);
  EXPECT_EQ(triesAfter(seconds(1)), 1u);
  EXPECT_EQ(triesAfter(seconds(59)), 1u);
  throttled.retryAfter = "300";  // more than the 120 s after a third failure: it counts
  transport->Reply(throttled);
  EXPECT_EQ(triesAfter(seconds(1)), 2u);
  EXPECT_EQ(triesAfter(seconds(120)), 2u);
  EXPECT_EQ(triesAfter(seconds(179)), 2u);
  transport->Reply(202, "");
  EXPECT_EQ(triesAfter(seconds(1)), 3u);
  EXPECT_EQ(outbox->Pending(), 0u);
}

TEST_F(OutboxTest, gives_up_after_a_day_into_failed_naming_the_account_and_the_choice) {
  transport = std::make_shared<fakes::FakeTransport>([](const outbound::OutgoingRequest&) -> Result<outbound::Reply> {
    return outbound::Reply{503, "busy", {}};
  });
  fakes::LogCapture log;
  auto outbox = make();
  outbox->Open();
  const SystemTime queued = clock;
  ASSERT_TRUE(fakes::Await(outbox->Enqueue("{}", NoticeFormat::Connector, "001A", kChoice, failed("HTTP 503"))));
  std::vector<SystemTime> tries;
  for (int i = 0; i < 4000 && outbox->Pending() > 0; ++i) {  // 30 s steps: every due time is a multiple
    clock += seconds(30);
    std::size_t before = transport->requests.size();
    fakes::Await(outbox->SendDue());
    if (transport->requests.size() > before) tries.push_back(clock);
  }
  ASSERT_EQ(outbox->Pending(), 0u);
  ASSERT_FALSE(tries.empty());
  EXPECT_EQ(tries.back() - queued, hours(24));  // the last try comes at the limit
  EXPECT_EQ(tries[0] - queued, seconds(30));
  EXPECT_EQ(tries[1] - tries[0], seconds(60));
  EXPECT_EQ(tries[tries.size() - 2] - tries[tries.size() - 3], std::chrono::minutes(30));
  EXPECT_TRUE(filesIn(folder).empty());
  auto failedFiles = filesIn(folder / "failed");
  ASSERT_EQ(failedFiles.size(), 1u);
  std::string last = log.lines().back();
  EXPECT_EQ(last, "[ERROR] Teams notice for account 001A (" + std::string(kChoice) + ") given up after " +
                      std::to_string(tries.size() + 1) + " tries: HTTP 503; kept in " + folder.string() + "/failed/" +
                      failedFiles[0]);
  EXPECT_EQ(log.lines().size(), 2u);  // queued, given up: the retries in between are quiet
  EXPECT_THAT(log.text(), Not(HasSubstr("SECRET-PATH")));
}

TEST_F(OutboxTest, a_refusal_on_a_retry_is_logged_as_always_and_given_up_at_once) {
  fakes::LogCapture log;
  auto outbox = make();
  outbox->Open();
  ASSERT_TRUE(fakes::Await(outbox->Enqueue("{}", NoticeFormat::Connector, "001A", kChoice, failed("HTTP 500"))));
  clock += seconds(30);
  // The HTTP status is 200, but the body reports a 403 from Teams, which is a refusal for good:
  // the notice goes to failed/ without waiting for the day's limit.
  transport->Reply(200, fakes::ReadTestData("teams-error-200-wrapped-403.txt"));
  fakes::Await(outbox->SendDue());
  EXPECT_EQ(outbox->Pending(), 0u);
  EXPECT_EQ(filesIn(folder / "failed").size(), 1u);
  auto lines = log.lines();
  // The refused reply adds two lines between "queued" and "given up", whereas a passing failure on
  // a retry is not logged.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1],
            "Erreur pour la requete POST vers 'https://example.webhook.office.com' code de retour HTTP : 200");
  EXPECT_THAT(lines[3], StartsWith("[ERROR] Teams notice for account 001A (" + std::string(kChoice) +
                                   ") given up after 2 tries: HTTP 200 wrapping Teams error 403; kept in "));
}

TEST_F(OutboxTest, resumes_what_was_pending_in_order_of_due_time_and_sets_impossible_files_aside) {
  {
    // Lives in its own block, so that it is gone before the second outbox opens the same folder: a
    // folder in use by one outbox is locked for others.
    auto first = make();
    first->Open();
    ASSERT_TRUE(
        fakes::Await(first->Enqueue("{\"n\":1}", NoticeFormat::Connector, "001A", kChoice, failed("HTTP 503"))));
    clock += milliseconds(1);
    ASSERT_TRUE(
        fakes::Await(first->Enqueue("{\"n\":2}", NoticeFormat::Workflows, "001B", kChoice, failed("HTTP 503"))));
    clock += milliseconds(29999);  // the first is due, the second 1 ms later
    // This second failure moves the first notice to 60 s from now, behind the second notice, which
    // is due in 1 ms.
    transport->Reply(502, "");
    fakes::Await(first->SendDue());  // the first notice now has two tries behind it
  }
  std::ofstream(folder / "0000000000000000-1-000000.notice") << "garbage";
  // A leftover of an unfinished write: it is removed without a log line and does not go to
  // failed/.
  std::ofstream(folder / ".tmp-0000000000000001-1-000000.notice") << "cut short";
  PendingNotice ahead;  // queued two days ahead of the clock: it would wait that long
  ahead.accountID = "001F";
  ahead.choice = kChoice;
  ahead.tries = 1;
  ahead.queuedAt = clock + hours(48);
  ahead.nextTry = ahead.queuedAt + seconds(30);
  // Encoded properly, so that the file can be parsed and its time is the only reason to set it
  // aside: 48 hours ahead is beyond the 24 hours that are still accepted.
  std::ofstream(folder / "9999999999999999-1-000000.notice") << EncodeSpoolFile(ahead);
  fakes::LogCapture log;
  auto outbox = make();
  outbox->Open();
  // Only the two notices of the first outbox remain, the set-aside files not being counted.
  EXPECT_EQ(outbox->Pending(), 2u);
  EXPECT_THAT(filesIn(folder / "failed"),
              ElementsAre("0000000000000000-1-000000.notice", "9999999999999999-1-000000.notice"));
  EXPECT_EQ(filesIn(folder).size(), 2u);  // the temporary file is gone too
  EXPECT_THAT(log.lines(),
              ElementsAre("[ERROR] Teams notice spool file 0000000000000000-1-000000.notice cannot be "
                          "read (no empty line before the body): moved to " +
                              folder.string() + "/failed/",
                          "[ERROR] Teams notice spool file 9999999999999999-1-000000.notice cannot be "
                          "read (queued-at-ms is out of range): moved to " +
                              folder.string() + "/failed/",
                          "[INFO] 2 Teams notice(s) pending in " + folder.string() + "/, delivery resumes"));
  clock += seconds(60);  // both are due: the second since +30 s, the first, tried again, since now
  // Replies are used in the order of sending: 202 answers the Workflows notice, and 200 with "1"
  // the Connector notice.
  transport->Reply(202, "");
  transport->Reply(200, "1");
  fakes::Await(outbox->SendDue());
  // The transport is shared by both outboxes, so the list begins with the failed try made before
  // the restart.
  EXPECT_THAT(sentBodies(), ElementsAre("{\"n\":1}", "{\"n\":2}", "{\"n\":1}"));
  EXPECT_THAT(log.lines()[3], HasSubstr("001B (" + std::string(kChoice) + ") delivered after 2 tries"));
  // The count of tries comes back from the file: the first try, the one before the restart and
  // this one.
  EXPECT_THAT(log.lines()[4], HasSubstr("001A (" + std::string(kChoice) + ") delivered after 3 tries"));
}

TEST_F(OutboxTest, a_spool_that_cannot_be_written_leaves_one_line_per_notice) {
  std::ofstream(root_ / "file") << "not a folder";
  // The parent is a regular file, so mkdir fails whatever rights the test runs with, root
  // included.
  folder = root_ / "file" / "spool";
  fakes::LogCapture log;
  auto outbox = make();
  // A failure to create the folder is logged and does not stop the caller. Enqueue() then returns
  // false and names the notice that was lost.
  outbox->Open();
  EXPECT_FALSE(fakes::Await(outbox->Enqueue("{}", NoticeFormat::Connector, "001A", kChoice, failed("HTTP 503"))));
  EXPECT_THAT(log.lines(),
              ElementsAre(StartsWith("[ERROR] Teams notice spool cannot be used: mkdir " + folder.string() + ": "),
                          "[ERROR] Teams notice for account 001A (" + std::string(kChoice) +
                              ") could not be queued: mkdir " + folder.string() + ": Not a directory"));
}

TEST_F(OutboxTest, a_folder_locked_by_another_outbox_is_not_written) {
  auto owner = make();
  owner->Open();
  // Open() is left out on purpose: Enqueue() has to notice the lock by itself. Both outboxes are
  // in this process, so the lock must also hold between two users within one process.
  auto other = make();
  fakes::LogCapture log;
  EXPECT_FALSE(fakes::Await(other->Enqueue("{}", NoticeFormat::Connector, "001A", kChoice, failed("HTTP 503"))));
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("could not be queued: Teams notice spool \"" + folder.string() +
                                                 "\" is locked by another process")));
  EXPECT_TRUE(filesIn(folder).empty());
}

TEST_F(OutboxTest, a_stop_waits_for_the_try_in_flight_and_starts_no_other) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  transport = std::make_shared<fakes::FakeTransport>([&](const outbound::OutgoingRequest&) -> Result<outbound::Reply> {
    entered.set_value();
    released.wait();
    return outbound::Reply{503, "", {}};
  });
  auto outbox = make();
  outbox->Open();
  ASSERT_TRUE(fakes::Await(outbox->Enqueue("{\"n\":1}", NoticeFormat::Connector, "001A", kChoice, failed("HTTP 503"))));
  ASSERT_TRUE(fakes::Await(outbox->Enqueue("{\"n\":2}", NoticeFormat::Connector, "001B", kChoice, failed("HTTP 503"))));
  clock += hours(1);  // both are long due
  outbox->Start();
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { outbox->Stop(); });
  EXPECT_EQ(stopped.wait_for(milliseconds(200)), std::future_status::timeout);
  release.set_value();
  stopped.wait();
  EXPECT_EQ(transport->requests.size(), 1u);
  EXPECT_EQ(filesIn(folder).size(), 2u);  // both stay for the next start
}

// A first try that outlasts the caller's wait is not cut: the caller goes on with the notice in
// the spool, and only the try's own end decides whether it is made again.
TEST_F(OutboxTest, a_first_try_longer_than_the_wait_goes_on_and_is_made_again_only_when_it_failed) {
  auto held = std::make_shared<HeldTransport>();
  fakes::LogCapture log;
  auto outbox = make(held);
  outbox->Open();
  struct Case {
    const char* what;
    Result<outbound::Reply> answer;
    std::size_t pendingAfter;
  } cases[] = {
      {"delivered late", outbound::Reply{200, "1", {}}, 0},
      {"refused late", outbound::Reply{400, "Bad payload received by generic incoming webhook.", {}}, 0},
      {"failed late", outbound::Reply{503, "busy", {}}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = held->requests.size();
    EXPECT_FALSE(fakes::Await(outbox->SendFirst("{\"n\":1}", NoticeFormat::Connector, "001A", kChoice)));
    // The caller went on; the notice is on disk while its try goes on.
    ASSERT_EQ(held->requests.size(), before + 1);
    EXPECT_EQ(held->requests.back().timeout, outbound::kExchangeTimeout);
    auto files = filesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lastFailureIn(folder / files[0]), "the first try had not ended");
    EXPECT_EQ(outbox->Pending(), 1u);
    EXPECT_EQ(outbox->Reading().waiting, 0u) << "it waits for no other try";
    held->Answer(std::move(c.answer));
    ASSERT_TRUE(
        eventually([&] { return outbox->Reading().waiting == c.pendingAfter && outbox->Pending() == c.pendingAfter; }));
    EXPECT_TRUE(eventually([&] { return filesIn(folder).size() == c.pendingAfter; }));
  }
  EXPECT_EQ(held->requests.size(), 3u) << "no try is made while one is under way";
  // The one that failed waits for its retry as any other, with the reason of its failure.
  auto files = filesIn(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(lastFailureIn(folder / files[0]), "HTTP 503");
  EXPECT_THAT(log.lines(), ElementsAre("Erreur pour la requete POST vers 'https://example.webhook.office.com' code "
                                       "de retour HTTP : 400",
                                       "Bad payload received by generic incoming webhook.",
                                       "Erreur pour la requete POST vers 'https://example.webhook.office.com' code "
                                       "de retour HTTP : 503",
                                       "busy",
                                       "[INFO] Teams notice for account 001A (" + std::string(kChoice) +
                                           ") queued: HTTP 503; next try in 30.0 s"));
}

// A try that ends within the wait leaves nothing on disk when it succeeds, and is queued before
// the caller goes on when it failed for a passing reason.
TEST_F(OutboxTest, a_first_try_that_ends_within_the_wait_is_settled_before_the_caller_goes_on) {
  fakes::LogCapture quiet;
  auto outbox = make();
  outbox->Open();
  transport->Reply(200, "1");
  EXPECT_TRUE(fakes::Await(outbox->SendFirst("{}", NoticeFormat::Connector, "001A", kChoice)));
  EXPECT_TRUE(filesIn(folder).empty());
  transport->Fail("Connection refused");
  EXPECT_FALSE(fakes::Await(outbox->SendFirst("{}", NoticeFormat::Connector, "001B", kChoice)));
  EXPECT_EQ(filesIn(folder).size(), 1u);
  EXPECT_EQ(outbox->Reading().waiting, 1u);
  EXPECT_EQ(transport->requests.size(), 2u);
}

TEST_F(OutboxTest, a_stop_waits_for_a_first_try_under_way) {
  auto held = std::make_shared<HeldTransport>();
  fakes::LogCapture quiet;
  auto outbox = make(held);
  outbox->Open();
  outbox->Start();
  EXPECT_FALSE(fakes::Await(outbox->SendFirst("{}", NoticeFormat::Connector, "001A", kChoice)));
  auto stopped = std::async(std::launch::async, [&] { outbox->Stop(); });
  EXPECT_EQ(stopped.wait_for(milliseconds(200)), std::future_status::timeout);
  held->Answer(outbound::Reply{200, "1", {}});
  stopped.wait();
  EXPECT_TRUE(filesIn(folder).empty()) << "delivered before the stop: nothing to send again";
}

// A write that fails makes the spool faulty, with the system's reason, until a write succeeds:
// a notice's, or the sender's own probe when no notice comes.
TEST_F(OutboxTest, a_failed_write_is_the_spools_fault_until_a_write_succeeds) {
  static std::atomic<bool> full;  // a plain function pointer reads it
  full = true;
  files::SetSystemCallsForTesting({.write = [](int fd, const void* data, std::size_t size) -> ssize_t {
    if (full) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, data, size);
  }});
  fakes::LogCapture quiet;
  schedule.first = milliseconds(20);
  auto outbox = make();
  outbox->Open();
  EXPECT_EQ(outbox->SpoolFault(), std::nullopt);
  EXPECT_FALSE(fakes::Await(outbox->Enqueue("{}", NoticeFormat::Connector, "001A", kChoice, failed("HTTP 503"))));
  ASSERT_TRUE(outbox->SpoolFault());
  EXPECT_THAT(*outbox->SpoolFault(), HasSubstr("No space left on device"));
  full = false;
  EXPECT_TRUE(fakes::Await(outbox->Enqueue("{}", NoticeFormat::Connector, "001B", kChoice, failed("HTTP 503"))));
  EXPECT_EQ(outbox->SpoolFault(), std::nullopt);

  full = true;
  EXPECT_FALSE(fakes::Await(outbox->Enqueue("{}", NoticeFormat::Connector, "001C", kChoice, failed("HTTP 503"))));
  outbox->Start();
  EXPECT_TRUE(outbox->SpoolFault());
  full = false;  // room again, and no notice comes: the sender's probe finds it
  EXPECT_TRUE(eventually([&] { return !outbox->SpoolFault(); }));
  outbox->Stop();
  files::SetSystemCallsForTesting({});
  EXPECT_EQ(filesIn(folder).size(), 1u) << "the probe leaves nothing behind";
}

// Another user's folder, or one that others may write in, is never used.
TEST_F(OutboxTest, a_folder_others_can_write_in_is_not_written) {
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all);
  fakes::LogCapture log;
  auto outbox = make();
  EXPECT_FALSE(fakes::Await(outbox->Enqueue("{}", NoticeFormat::Connector, "001A", kChoice, failed("HTTP 503"))));
  EXPECT_THAT(log.lines(),
              ElementsAre(HasSubstr("could not be queued: Teams notice spool \"" + folder.string() +
                                    "\" can be written by group or others (mode 0777): a spool folder must be "
                                    "writable by its owner alone (chmod 700)")));
  EXPECT_TRUE(filesIn(folder).empty());
}

// Each outbox keeps its own figures: another one (a second service, a test) changes nothing of
// what the scrapes show.
TEST_F(OutboxTest, the_figures_are_each_outboxs_own) {
  fakes::LogCapture quiet;
  auto outbox = make();
  outbox->Open();
  EXPECT_EQ(outbox->Reading().waiting, 0u);
  EXPECT_EQ(outbox->Reading().oldestQueued, std::nullopt);
  ASSERT_TRUE(fakes::Await(outbox->Enqueue("{}", NoticeFormat::Connector, "001A", kChoice, failed("HTTP 503"))));
  char name[] = "/tmp/pw-outbox-XXXXXX";
  fs::path otherRoot = ::mkdtemp(name);
  {
    OutboxOptions options;
    options.folder = (otherRoot / "spool").string();
    options.url = kWebhook;
    options.transport = transport;
    Outbox other(std::move(options));
    other.Open();
    EXPECT_EQ(other.Reading().waiting, 0u);
  }
  fs::remove_all(otherRoot);
  metrics::NoticeSpoolReading reading = outbox->Reading();
  EXPECT_EQ(reading.waiting, 1u);
  EXPECT_EQ(reading.oldestQueued, clock);
}

}  // namespace
}  // namespace pw::teams
