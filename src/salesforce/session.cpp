#include "salesforce/session.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <vector>

#include "metrics/metrics.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"

namespace pw::salesforce {

boost::asio::awaitable<Result<ClientPtr>> SignIn(const LoginSettings& settings,
                                                 std::shared_ptr<outbound::Transport> transport) {
  auto client = std::make_shared<salesforce_client::SalesforceClient>(salesforce_client::NewSalesforceClient(
      settings.URL, settings.ClientID, settings.APIVersion, std::move(transport)));
  client->ReportAPIUsageTo(settings.Usage);
  Result<void> signedIn;
  if (settings.Mode == SignInMode::ClientCredentials) {
    signedIn = co_await client->LoginWithClientCredentials(settings.ClientSecret);
  } else if (settings.Mode == SignInMode::JWT && !settings.JWTKey) {
    signedIn = Error{"no private key", ErrorKind::Refused};
  } else if (settings.Mode == SignInMode::JWT) {
    signedIn = co_await client->LoginWithJWT(settings.User, *settings.JWTKey, settings.JWTAudience);
  } else {
    signedIn = co_await client->LoginWithPassword(settings.User, settings.Password, settings.SecurityToken);
  }
  if (!signedIn) co_return signedIn.error();
  co_return ClientPtr(std::move(client));
}

namespace {

// The wait before the next try of a first sign-in that failed for a passing reason: a sixtieth
// of the patience, doubling, and never past the end of the patience (a try falls there, the
// last one). None once the patience is spent.
std::optional<std::chrono::milliseconds> firstSignInWait(std::chrono::milliseconds previous,
                                                         std::chrono::milliseconds patience,
                                                         std::chrono::steady_clock::duration spent) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(patience - spent);
  if (left.count() <= 0) return std::nullopt;
  std::chrono::milliseconds wait =
      previous.count() == 0 ? std::max(patience / 60, std::chrono::milliseconds(1)) : previous * 2;
  return std::min(wait, left);
}

}  // namespace

// A sign-in under way and those who wait for it: coroutines, each on its own I/O thread, and
// the start-up's thread.
struct SalesforceSession::Renewal {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::vector<std::pair<boost::asio::any_io_executor, std::shared_ptr<boost::asio::steady_timer>>> waiters;
};

SalesforceSession::SalesforceSession(LoginSettings settings, std::shared_ptr<outbound::Transport> transport,
                                     Clock clock)
    : SalesforceSession(
          std::move(settings),
          [transport = std::move(transport)](const LoginSettings& s) { return SignIn(s, transport); },
          std::move(clock)) {}

SalesforceSession::SalesforceSession(LoginSettings settings, Login login, Clock clock)
    : settings_(std::move(settings)), clock_(std::move(clock)), login_(std::move(login)) {
  signInThread_ = std::thread([this] { signInContext_.run(); });
}

// The sign-ins under way end first, and the renewal timer wakes nobody any more; then the
// thread has nothing more to run.
SalesforceSession::~SalesforceSession() {
  try {
    boost::asio::post(signInContext_, [this] {
      ending_ = true;
      renewalTimer_.cancel();
    });
    signInWork_.reset();
    signInThread_.join();
  } catch (const std::exception& e) {
    // Only at the end of the process: nothing is left to save, and a destructor must not throw.
    log::Error("[ERROR] the Salesforce session could not end its sign-in thread:", e.what());
  }
}

void SalesforceSession::arm() {
  if (ending_) return;
  // The timer's wait is reckoned on the session's clock, one millisecond past the due time
  // (exactly the due time is not yet due); a wait under way is replaced.
  auto wait = std::chrono::nanoseconds(dueAfter_.load() - nanos(clock_()));
  renewalTimer_.expires_after(std::max(wait, std::chrono::nanoseconds(0)) + std::chrono::milliseconds(1));
  renewalTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec || ending_) return;
    // Nothing started: not due yet (a caller renewed meanwhile) or a renewal under way, which
    // arms the timer again when it ends.
    if (!startIfDue()) arm();
  });
}

bool SalesforceSession::due(std::chrono::steady_clock::time_point now) const {
  Nanos after = dueAfter_.load();
  return after == kNever || nanos(now) > after;  // exactly four hours is not yet due
}

std::shared_ptr<SalesforceSession::Renewal> SalesforceSession::claim(std::chrono::steady_clock::time_point now) {
  dueAfter_.store(nanos(now + kUpdateSessionDelay));
  renewal_ = std::make_shared<Renewal>();
  return renewal_;
}

void SalesforceSession::start(std::shared_ptr<Renewal> renewal) {
  // A sign-in that throws ends the process loudly rather than leave its waiters waiting.
  boost::asio::co_spawn(signInContext_, renew(std::move(renewal)), [](const std::exception_ptr& error) {
    if (error) std::rethrow_exception(error);
  });
}

std::shared_ptr<SalesforceSession::Renewal> SalesforceSession::startIfDue() {
  auto now = clock_();
  if (!due(now)) return nullptr;
  std::shared_ptr<Renewal> mine;
  {
    std::lock_guard lock(stateMutex_);
    if (renewal_ || !due(now)) return nullptr;  // another caller is renewing, or has just renewed
    mine = claim(now);
  }
  start(mine);
  return mine;
}

boost::asio::awaitable<void> SalesforceSession::renew(std::shared_ptr<Renewal> renewal) {
  const LoginSettings& settings = settings_;
  const bool first = !Client();
  if (first && !firstTry_) firstTry_ = clock_();
  Result<ClientPtr> signedIn = co_await login_(settings);
  metrics::CountSignIn(settings.Mode, first ? metrics::SignInKind::SignIn : metrics::SignInKind::Renewal,
                       signedIn.has_value());
  signedIn_.store(signedIn.has_value());
  if (!signedIn && signedIn.error().kind == ErrorKind::Refused) {
    // A refused credential would only lock the user out if tried again.
    log::Fatal("Erreur \xC3\xA0 l'authentification pour", settings.SignInName());
  }
  std::optional<std::chrono::milliseconds> firstWait;
  if (!signedIn && first) {
    std::chrono::milliseconds previous;
    {
      std::lock_guard lock(stateMutex_);
      previous = retryDelay_;
    }
    firstWait = firstSignInWait(previous, settings.FirstSignInPatience, clock_() - *firstTry_);
    if (!firstWait) {
      // Without a client there is nothing to serve with.
      log::Error("[ERROR] the Salesforce sign-in still fails", log::SecondsText(settings.FirstSignInPatience),
                 "s after its first try; giving up");
      log::Fatal("Erreur \xC3\xA0 l'authentification pour", settings.SignInName());
    }
  }
  if (signedIn) client_.Replace(std::move(*signedIn));
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(stateMutex_);
    if (signedIn) {
      retryDelay_ = std::chrono::milliseconds{0};
      firstClient_.notify_all();
    } else {
      // Salesforce could not be reached, is busy or answered no login reply: a blip must not
      // stop the service. Requests go on with the current client until a later try succeeds.
      retryDelay_ = firstWait                  ? *firstWait
                    : retryDelay_.count() == 0 ? settings.RenewalRetryFirst
                                               : std::min<std::chrono::milliseconds>(retryDelay_ * 2, kRenewalRetryMax);
      dueAfter_.store(nanos(clock_() + retryDelay_));
      delay = retryDelay_;
    }
    renewal_.reset();
  }
  if (!signedIn && first) {
    log::Error("[ERROR] the Salesforce sign-in failed for a passing reason; next try in", log::SecondsText(delay), "s");
  } else if (!signedIn) {
    log::Error("[ERROR] the Salesforce session could not be renewed; going on with the current one, next try in",
               log::SecondsText(delay), "s");
  }
  // Each waiter's timer goes back to its own thread: this thread keeps no reference to it, so
  // it is never destroyed here, perhaps after the io_context it belongs to.
  std::lock_guard lock(renewal->mutex);
  renewal->done = true;
  for (auto& [executor, timer] : renewal->waiters) {
    boost::asio::post(executor, [timer = std::move(timer)] { timer->cancel(); });
  }
  renewal->waiters.clear();
  renewal->ended.notify_all();
  arm();
}

boost::asio::awaitable<void> SalesforceSession::waitFor(std::shared_ptr<Renewal> renewal,
                                                        salesforce_client::Deadline deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, deadline);
  {
    std::lock_guard lock(renewal->mutex);
    if (renewal->done) co_return;
    renewal->waiters.emplace_back(executor, timer);
  }
  // The renewal wakes the timer on this coroutine's own thread, or the deadline passes.
  co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A waiter that leaves at its deadline leaves the list too: the renewal must not post to a
  // thread whose waiter is gone (its io_context may be gone with it).
  std::lock_guard lock(renewal->mutex);
  std::erase_if(renewal->waiters, [&](const auto& waiter) { return waiter.second == timer; });
}

void SalesforceSession::LoginRunner() {
  std::shared_ptr<Renewal> mine = startIfDue();
  if (!mine) return;
  {
    std::unique_lock lock(mine->mutex);
    mine->ended.wait(lock, [&] { return mine->done; });
  }
  // A first sign-in that failed for a passing reason is tried again by the renewal timer, until
  // a try succeeds or the patience is spent, which ends the process.
  std::unique_lock lock(stateMutex_);
  firstClient_.wait(lock, [&] { return Client() != nullptr; });
}

boost::asio::awaitable<void> SalesforceSession::renewIfDue(salesforce_client::Deadline deadline) {
  if (std::shared_ptr<Renewal> mine = startIfDue()) co_await waitFor(std::move(mine), deadline);
}

boost::asio::awaitable<ClientPtr> SalesforceSession::renewRefused(ClientPtr refused,
                                                                  salesforce_client::Deadline deadline) {
  std::shared_ptr<Renewal> renewal;
  bool mine = false;
  {
    std::lock_guard lock(stateMutex_);
    ClientPtr current = Client();
    if (current != refused) co_return current;
    renewal = renewal_;
    if (!renewal) {
      auto now = clock_();
      if (retryDelay_.count() != 0 && !due(now)) co_return current;  // a failed renewal waits for its time
      renewal = claim(now);
      mine = true;
    }
  }
  if (mine) start(renewal);
  co_await waitFor(renewal, deadline);
  co_return Client();
}

}  // namespace pw::salesforce
