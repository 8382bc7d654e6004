#include "salesforce/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <optional>
#include <thread>

#include "fakes/fake_transport.hpp"
#include "salesforce/account.hpp"

namespace pw::salesforce {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::atomic<std::int64_t> ns{1'000'000'000'000};
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load()));
  }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

constexpr const char* kAccount =
    R"({"attributes":{"type":"Account"},"Id":"001000000000001AAA","Name":"Alpha","Server_Patch_Update_Preferences__c":null})";

// Logs a real client in against a fake Salesforce whose session ids count the logins.
struct Logins {
  std::atomic<int> count{0};
  std::shared_ptr<fakes::FakeTransport> transport =
      std::make_shared<fakes::FakeTransport>([this](const outbound::OutgoingRequest& r) -> Result<outbound::Reply> {
        if (r.url.find("/Soap/") != std::string::npos) {
          int n = ++count;
          return outbound::Reply{200,
                                 "<Envelope><Body><loginResponse><result><serverUrl>https://i.example.com/x</serverUrl>"
                                 "<sessionId>S" +
                                     std::to_string(n) + "</sessionId></result></loginResponse></Body></Envelope>",
                                 {}};
        }
        return outbound::Reply{200, kAccount, {}};
      });
  boost::asio::awaitable<Result<ClientPtr>> operator()(const LoginSettings& s) {
    auto client = std::make_shared<salesforce_client::SalesforceClient>(
        salesforce_client::NewSalesforceClient(s.URL, s.ClientID, s.APIVersion, transport));
    Result<void> in = co_await client->LoginWithPassword(s.User, s.Password, s.SecurityToken);
    EXPECT_TRUE(in);
    co_return ClientPtr(std::move(client));
  }
};

const LoginSettings kSettings{.URL = "https://login.example.com",
                              .ClientID = "c",
                              .APIVersion = "51.0",
                              .User = "u",
                              .Password = "p",
                              .SecurityToken = "t"};

// An exchange that Salesforce refuses as an ended session when it is made with `ended`, and
// that succeeds otherwise; `used` is the client it was made with.
auto refusedWith(const ClientPtr& ended, const salesforce_client::SalesforceClient** used = nullptr) {
  return [ended, used](const salesforce_client::SalesforceClient& c) -> boost::asio::awaitable<Result<void>> {
    if (used) *used = &c;
    if (&c == ended.get()) co_return Error{"INVALID_SESSION_ID", ErrorKind::SessionRefused};
    co_return Result<void>{};
  };
}

TEST(session, renews_only_when_strictly_more_than_four_hours_old) {
  fakes::LogCapture quiet;
  FakeClock clock;
  Logins logins;
  SalesforceSession session(
      kSettings, [&](const LoginSettings& s) { return logins(s); }, [&] { return clock.now(); });
  EXPECT_EQ(session.Client(), nullptr);

  session.LoginRunner();  // a fresh session always logs in
  EXPECT_EQ(logins.count, 1);
  ClientPtr first = session.Client();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->SessionID(), "S1");

  clock.advance(kUpdateSessionDelay);
  session.LoginRunner();
  EXPECT_EQ(logins.count, 1) << "exactly four hours is not yet due";

  clock.advance(1ns);
  session.LoginRunner();
  EXPECT_EQ(logins.count, 2);
  EXPECT_EQ(session.Client()->SessionID(), "S2");
  EXPECT_EQ(first->SessionID(), "S1") << "a holder keeps the client it read";

  clock.advance(1h);
  session.LoginRunner();
  EXPECT_EQ(logins.count, 2) << "the renewal restarted the four hours";
}

void loginWithUnreachableSalesforce() {
  SalesforceSession session(
      LoginSettings{.URL = "http://[::1", .ClientID = "c", .APIVersion = "51.0", .User = "someone@example.com"},
      outbound::NewTransport());
  session.LoginRunner();
}

TEST(session, a_failed_login_ends_the_process_with_the_user_name) {
  EXPECT_EXIT(loginWithUnreachableSalesforce(), ::testing::ExitedWithCode(1),
              "Erreur \xC3\xA0 l'authentification pour someone@example.com\n");
}

// A start during a short outage: the first sign-in is tried again, a sixtieth of the patience
// after the first failure and then doubling, and the start goes on once a try succeeds.
TEST(session, a_first_sign_in_that_fails_for_a_passing_reason_is_tried_again) {
  fakes::LogCapture log;
  Logins logins;
  std::atomic<int> attempts{0};
  LoginSettings settings = kSettings;
  settings.FirstSignInPatience = 6s;  // first wait 0.1 s
  SalesforceSession session(settings, [&](const LoginSettings& s) -> boost::asio::awaitable<Result<ClientPtr>> {
    if (++attempts <= 3) co_return Error{"rate_limit_exceeded", ErrorKind::Other};
    co_return co_await logins(s);
  });
  session.LoginRunner();
  ASSERT_NE(session.Client(), nullptr);
  EXPECT_TRUE(session.SignedIn());
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[ERROR] the Salesforce sign-in failed for a passing reason; next try in 0.1 s",
                             "[ERROR] the Salesforce sign-in failed for a passing reason; next try in 0.2 s",
                             "[ERROR] the Salesforce sign-in failed for a passing reason; next try in 0.4 s",
                             "[salesforce] User  authenticated.",
                         }));
}

void firstSignInFailing(ErrorKind kind) {
  LoginSettings settings = kSettings;
  settings.FirstSignInPatience = 300ms;
  SalesforceSession session(settings, [kind](const LoginSettings&) -> boost::asio::awaitable<Result<ClientPtr>> {
    co_return Error{"unknown_error", kind};
  });
  session.LoginRunner();
  std::exit(0);
}

// The last try falls at the end of the patience (after waits of 5, 10, 20, 40 and 80 ms, what
// is left of it); a refusal of the credentials is not tried again at all.
TEST(session, a_first_sign_in_gives_up_after_its_patience_or_at_once_when_refused) {
  EXPECT_EXIT(firstSignInFailing(ErrorKind::Other), ::testing::ExitedWithCode(1),
              "next try in 0\\.08 s\n.*next try in 0\\.1[0-9]* s\n.*the Salesforce sign-in still fails 0.3 s after its "
              "first try; giving up\n"
              ".*Erreur \xC3\xA0 l'authentification pour u\n$");
  EXPECT_EXIT(firstSignInFailing(ErrorKind::Refused), ::testing::ExitedWithCode(1),
              "^[^\n]* Erreur \xC3\xA0 l'authentification pour u\n$");
}

// Salesforce is unreachable at the four-hour mark: the service keeps its session and tries
// again later, 30 s after the failure and then doubling up to 15 minutes, without a fatal line.
TEST(session, a_renewal_that_fails_for_a_passing_reason_keeps_the_client_and_backs_off) {
  fakes::LogCapture log;
  FakeClock clock;
  Logins logins;
  int attempts = 0;
  bool reachable = true;
  SalesforceSession session(
      kSettings,
      [&](const LoginSettings& s) -> boost::asio::awaitable<Result<ClientPtr>> {
        ++attempts;
        if (!reachable) co_return Error{"Connection refused", ErrorKind::Transport};
        co_return co_await logins(s);
      },
      [&] { return clock.now(); });
  session.LoginRunner();
  ClientPtr first = session.Client();
  clock.advance(kUpdateSessionDelay + 1ns);
  reachable = false;

  const std::chrono::seconds delays[] = {30s, 60s, 120s, 240s, 480s, 900s, 900s};
  for (auto delay : delays) {
    int before = attempts;
    session.LoginRunner();
    ASSERT_EQ(attempts, before + 1);
    EXPECT_EQ(session.Client(), first) << "requests go on with the current client";
    EXPECT_THAT(log.lines().back(), ::testing::HasSubstr("next try in " + std::to_string(delay.count()) + " s"));
    clock.advance(delay);
    session.LoginRunner();
    const salesforce_client::SalesforceClient* used = nullptr;
    Result<void> refused = fakes::Await(session.Exchange(refusedWith(first, &used)));
    EXPECT_EQ(refused.error().kind, ErrorKind::SessionRefused) << "the refusal stands";
    EXPECT_EQ(used, first.get());
    EXPECT_EQ(attempts, before + 1) << "no try before " << delay.count() << " s have passed";
    clock.advance(1ns);
  }
  reachable = true;
  session.LoginRunner();
  EXPECT_NE(session.Client(), first);
  EXPECT_EQ(logins.count, 2);
  clock.advance(kUpdateSessionDelay);
  session.LoginRunner();
  EXPECT_EQ(logins.count, 2) << "a success starts four hours again";
}

// A shorter first wait (the tests' setting) doubles the same way, and the line tells it exactly.
TEST(session, the_first_wait_of_the_back_off_can_be_shortened) {
  fakes::LogCapture log;
  FakeClock clock;
  Logins logins;
  LoginSettings settings = kSettings;
  settings.RenewalRetryFirst = 1500ms;
  SalesforceSession session(
      settings,
      [&](const LoginSettings& s) -> boost::asio::awaitable<Result<ClientPtr>> {
        if (logins.count == 0) co_return co_await logins(s);
        co_return Error{"Connection refused", ErrorKind::Transport};
      },
      [&] { return clock.now(); });
  session.LoginRunner();
  clock.advance(kUpdateSessionDelay + 1ns);
  for (const char* delay : {"1.5", "3", "6"}) {
    session.LoginRunner();
    EXPECT_EQ(log.lines().back(),
              std::string("[ERROR] the Salesforce session could not be renewed; going on with the current one, next "
                          "try in ") +
                  delay + " s");
    clock.advance(std::chrono::milliseconds(static_cast<int>(std::stod(delay) * 1000)) + 1ns);
  }
}

// What readiness asks: the outcome of the last sign-in. A renewal that failed is tried again
// at its retry time by the session itself, with no caller: a service that nobody visits (taken
// out of rotation) becomes ready again on its own.
TEST(session, signed_in_follows_the_last_sign_in_and_a_failed_renewal_is_retried_without_a_caller) {
  fakes::LogCapture log;
  Logins logins;
  std::atomic<int> attempts{0};
  std::atomic<bool> reachable{true};
  LoginSettings settings = kSettings;
  settings.RenewalRetryFirst = 50ms;
  SalesforceSession session(settings, [&](const LoginSettings& s) -> boost::asio::awaitable<Result<ClientPtr>> {
    ++attempts;
    if (!reachable) co_return Error{"Connection refused", ErrorKind::Transport};
    co_return co_await logins(s);
  });
  auto waitUntil = [](auto done) {  // the sign-in thread's hand-off
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  };
  EXPECT_FALSE(session.SignedIn());
  session.LoginRunner();
  EXPECT_TRUE(session.SignedIn());
  ClientPtr first = session.Client();

  // Salesforce ends the session while it cannot sign anyone in: the renewal fails.
  reachable = false;
  Result<void> refused = fakes::Await(session.Exchange(refusedWith(first)));
  EXPECT_EQ(refused.error().kind, ErrorKind::SessionRefused);
  EXPECT_FALSE(session.SignedIn());
  EXPECT_GE(attempts, 2);
  EXPECT_EQ(session.Client(), first) << "the current client stays";

  reachable = true;
  ASSERT_TRUE(waitUntil([&] { return session.SignedIn(); })) << "nobody asked, yet the session renewed";
  EXPECT_NE(session.Client(), first);
  EXPECT_EQ(logins.count, 2);
}

void renewalRefused(ErrorKind kind) {
  FakeClock clock;
  Logins logins;
  SalesforceSession session(
      kSettings,
      [&](const LoginSettings& s) -> boost::asio::awaitable<Result<ClientPtr>> {
        if (logins.count == 0) co_return co_await logins(s);
        co_return Error{"invalid_client", kind};
      },
      [&] { return clock.now(); });
  session.LoginRunner();
  clock.advance(kUpdateSessionDelay + 1ns);
  session.LoginRunner();
  std::exit(0);
}

TEST(session, a_refused_credential_ends_the_process_even_in_a_renewal) {
  EXPECT_EXIT(renewalRefused(ErrorKind::Refused), ::testing::ExitedWithCode(1),
              "Erreur \xC3\xA0 l'authentification pour u\n");
  LoginSettings clientCredentials = kSettings;
  clientCredentials.Mode = SignInMode::ClientCredentials;
  EXPECT_EQ(clientCredentials.SignInName(), "c") << "client credentials name the consumer key";
}

// Runs flows as the server does: `threads` I/O threads, each with a loop of its own, each
// starting `flowsPerThread` coroutines.
void runFlows(int threads, int flowsPerThread, const std::function<boost::asio::awaitable<void>()>& flow) {
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    for (int f = 0; f < flowsPerThread; ++f) boost::asio::co_spawn(*loops.back(), flow(), boost::asio::detached);
  }
  for (auto& loop : loops) running.emplace_back([&loop] { loop->run(); });
  for (auto& t : running) t.join();
}

constexpr int kIoThreads = 4;
constexpr int kFlowsPerThread = 25;
constexpr int kFlows = kIoThreads * kFlowsPerThread;

// While the session is due, many flows arrive together: one of them signs in, the others go
// on at once with the current client, and nobody ever sees a client that is not signed in.
TEST(session_concurrency, one_sign_in_while_others_go_on_with_the_current_client) {
  fakes::LogCapture quiet;
  FakeClock clock;
  Logins logins;
  std::mutex m;
  std::condition_variable othersDone;
  int finished = 0;
  bool renewing = false;
  SalesforceSession session(
      kSettings,
      [&](const LoginSettings& s) {
        if (logins.count > 0) {
          // The sign-in holds until every other flow has been served: if any of them waited for
          // it, or the renewing flow held its I/O thread, this would time out.
          std::unique_lock lock(m);
          renewing = true;
          EXPECT_TRUE(othersDone.wait_for(lock, 20s, [&] { return finished == kFlows - 1; }));
        }
        return logins(s);
      },
      [&] { return clock.now(); });
  session.LoginRunner();
  ClientPtr old = session.Client();
  clock.advance(kUpdateSessionDelay + 1ns);

  std::atomic<int> sawOld{0}, sawNew{0};
  runFlows(kIoThreads, kFlowsPerThread, [&]() -> boost::asio::awaitable<void> {
    const salesforce_client::SalesforceClient* used = nullptr;
    Result<Account> account = co_await session.Exchange([&](const salesforce_client::SalesforceClient& c) {
      used = &c;
      EXPECT_FALSE(c.SessionID().empty());
      return GetAccount(c, "001000000000001");
    });
    EXPECT_TRUE(account);
    if (account) {
      EXPECT_EQ(account->Name, "Alpha");
    }
    bool withOld = used == old.get();
    (withOld ? sawOld : sawNew)++;
    std::lock_guard lock(m);
    if (withOld) {
      ++finished;
      othersDone.notify_all();
    }
  });
  EXPECT_EQ(logins.count, 2);
  EXPECT_EQ(sawOld, kFlows - 1);
  EXPECT_EQ(sawNew, 1);
  EXPECT_TRUE(renewing);
  EXPECT_EQ(session.Client()->SessionID(), "S2");
}

// Flows whose deadline comes while a renewal is under way go on at once with the current client.
// The renewal ends later for those still waiting, and sends nothing to the thread of a flow that
// left: that thread's loop may be gone by then.
TEST(session_concurrency, a_flow_leaves_a_renewal_at_its_deadline_and_is_forgotten) {
  fakes::LogCapture quiet;
  FakeClock clock;
  Logins logins;
  std::mutex m;
  std::condition_variable changed;
  bool renewing = false;
  bool released = false;
  std::optional<SalesforceSession> session;
  session.emplace(
      kSettings,
      [&](const LoginSettings& s) {
        if (logins.count > 0) {  // the renewal holds until the test releases it
          std::unique_lock lock(m);
          renewing = true;
          changed.notify_all();
          changed.wait(lock, [&] { return released; });
        }
        return logins(s);
      },
      [&] { return clock.now(); });
  session->LoginRunner();
  ClientPtr old = session->Client();
  clock.advance(kUpdateSessionDelay + 1ns);

  // Both ways to wait for a renewal, each with a deadline already past, on a loop kept for the end.
  boost::asio::io_context loop(1);
  const salesforce_client::SalesforceClient* afterDue = nullptr;
  const salesforce_client::SalesforceClient* afterRefusal = nullptr;
  Result<void> refused;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        (void)co_await session->Exchange(refusedWith(nullptr, &afterDue), std::chrono::steady_clock::now());
        refused = co_await session->Exchange(refusedWith(old, &afterRefusal), std::chrono::steady_clock::now());
      },
      boost::asio::detached);
  loop.run();
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return renewing; }));
  }
  EXPECT_EQ(afterDue, old.get());
  EXPECT_EQ(afterRefusal, old.get());
  EXPECT_FALSE(refused) << "at its deadline a refused flow goes on with what there is";

  {
    std::lock_guard lock(m);
    released = true;
    changed.notify_all();
  }
  const salesforce_client::SalesforceClient* renewed = nullptr;
  EXPECT_TRUE(fakes::Await(session->Exchange(refusedWith(old, &renewed))));  // a caller that waits it out
  EXPECT_NE(renewed, old.get());
  EXPECT_EQ(renewed->SessionID(), "S2");
  EXPECT_EQ(logins.count, 2) << "one sign-in for all three";
  session.reset();  // the sign-in thread has finished all it had to do
  loop.restart();
  EXPECT_EQ(loop.poll(), 0u) << "the renewal woke a flow that had left";
}

// Salesforce ended the session early: a burst of refused flows causes one sign-in, and each
// retries once with the new client. The refused flows wait without holding their threads.
TEST(session_concurrency, a_refused_session_is_renewed_once_for_a_burst_without_holding_threads) {
  fakes::LogCapture quiet;
  FakeClock clock;
  std::atomic<int> loginCount{0};
  std::atomic<int> refusals{0};
  std::atomic<bool> expired{false};
  auto transport = std::make_shared<fakes::FakeTransport>([&](const outbound::OutgoingRequest& r)
                                                              -> Result<outbound::Reply> {
    if (r.url.find("/Soap/") != std::string::npos) {
      int n = ++loginCount;
      return outbound::Reply{200,
                             "<Envelope><Body><loginResponse><result><serverUrl>https://i.example.com</serverUrl>"
                             "<sessionId>S" +
                                 std::to_string(n) + "</sessionId></result></loginResponse></Body></Envelope>",
                             {}};
    }
    if (expired && r.headers[0].second == "Bearer S1") {
      ++refusals;
      return outbound::Reply{401, R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"}])", {}};
    }
    EXPECT_EQ(r.headers[0].second, "Bearer S" + std::to_string(loginCount.load()));
    return outbound::Reply{200, kAccount, {}};
  });
  SalesforceSession session(
      kSettings,
      [&](const LoginSettings& s) -> boost::asio::awaitable<Result<ClientPtr>> {
        if (loginCount > 0) {
          // Every flow is refused before the new session exists: none of them held its thread
          // while another on the same thread waited to be refused.
          auto until = std::chrono::steady_clock::now() + 20s;
          while (refusals < kFlows && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
          EXPECT_EQ(refusals, kFlows);
        }
        auto c = std::make_shared<salesforce_client::SalesforceClient>(
            salesforce_client::NewSalesforceClient(s.URL, s.ClientID, s.APIVersion, transport));
        Result<void> in = co_await c->LoginWithPassword(s.User, s.Password, s.SecurityToken);
        EXPECT_TRUE(in);
        co_return ClientPtr(std::move(c));
      },
      [&] { return clock.now(); });
  session.LoginRunner();
  expired = true;

  std::atomic<int> found{0};
  runFlows(kIoThreads, kFlowsPerThread, [&]() -> boost::asio::awaitable<void> {
    Result<Account> account = co_await session.Exchange(
        [](const salesforce_client::SalesforceClient& c) { return GetAccount(c, "001000000000001"); });
    if (account) ++found;
  });
  EXPECT_EQ(found, kFlows);
  EXPECT_EQ(loginCount, 2);
}

}  // namespace
}  // namespace pw::salesforce
