// The Salesforce session: one signed-in client, renewed once it is more than four hours old,
// shared by every request.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "metrics/metrics.hpp"
#include "salesforce_client/client.hpp"
#include "support/replaceable.hpp"

namespace pw::salesforce {

inline constexpr std::chrono::hours kUpdateSessionDelay{4};
// After a renewal that failed for a passing reason (Salesforce unreachable, 5xx), the next
// try waits this long, doubling up to kRenewalRetryMax.
inline constexpr std::chrono::seconds kRenewalRetryFirst{30};
inline constexpr std::chrono::minutes kRenewalRetryMax{15};
// The first sign-in, which has no session to go on with, is tried again after a failure that
// passes for this long after its first try: a restart during a short outage of Salesforce then
// ends in a service, not in the unit's start limit. The first wait is a sixtieth of it (2 s),
// doubling.
inline constexpr std::chrono::minutes kFirstSignInPatience{2};

// How the service signs in to Salesforce; the metrics count sign-ins by the same modes.
using SignInMode = metrics::SignInMode;

// What a sign-in needs, by name: the SOAP login takes the URL, the client id, the API version,
// the user, the password and the security token; the OAuth modes use the client id and their
// own fields.
struct LoginSettings {
  std::string URL{};
  std::string ClientID{};
  std::string APIVersion{};
  std::string User{};
  std::string Password{};
  std::string SecurityToken{};
  SignInMode Mode = SignInMode::Soap;
  std::string ClientSecret{};                             // client credentials
  std::optional<salesforce_client::PrivateKey> JWTKey{};  // JWT bearer
  std::string JWTAudience = "https://login.salesforce.com";
  // Where the clients report the organisation's API usage; none keeps no reading.
  std::shared_ptr<salesforce_client::APIUsage> Usage{};
  // The first wait after a renewal that failed for a passing reason. Tests shorten it
  // (RENEWAL_RETRY_BASE_MS); the service keeps kRenewalRetryFirst.
  std::chrono::milliseconds RenewalRetryFirst{kRenewalRetryFirst};
  // How long the first sign-in keeps trying after failures that pass. Tests shorten it
  // (SIGNIN_PATIENCE_MS); the service keeps kFirstSignInPatience.
  std::chrono::milliseconds FirstSignInPatience{kFirstSignInPatience};

  // Who signs in, as the fatal line names it: the consumer key for client credentials,
  // the user name otherwise.
  const std::string& SignInName() const { return Mode == SignInMode::ClientCredentials ? ClientID : User; }
};

using ClientPtr = std::shared_ptr<const salesforce_client::SalesforceClient>;

// Makes a new signed-in client in the configured mode over `transport`, awaited on the calling
// coroutine's io_context. A failure of kind Refused is a refusal of the credentials; the
// client's log lines tell the reason.
boost::asio::awaitable<Result<ClientPtr>> SignIn(const LoginSettings& settings,
                                                 std::shared_ptr<outbound::Transport> transport);

// The service's Salesforce session, made once at start and handed to the page: it signs in,
// renews itself once its login is more than four hours old (or at the retry time of a failed
// renewal, with no caller needed), and runs each exchange with the current client.
class SalesforceSession {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Awaited on the session's sign-in thread; the settings stay alive until it ends.
  using Login = std::function<boost::asio::awaitable<Result<ClientPtr>>(const LoginSettings&)>;

  // Signs in with SignIn over `transport`.
  SalesforceSession(LoginSettings settings, std::shared_ptr<outbound::Transport> transport,
                    Clock clock = &std::chrono::steady_clock::now);
  // Signs in with `login` (tests).
  SalesforceSession(LoginSettings settings, Login login, Clock clock = &std::chrono::steady_clock::now);
  ~SalesforceSession();
  SalesforceSession(const SalesforceSession&) = delete;
  SalesforceSession& operator=(const SalesforceSession&) = delete;

  // Signs in when the session is due (always the first time), holding the calling thread until
  // the outcome: for start-up and threads of their own, never an I/O thread nor the sign-in
  // thread. A refusal of the credentials at any time ends the process with "Erreur à
  // l'authentification pour <name>" (salesforce_client/sign_in_answers.hpp tells the final
  // answers from those that pass). The first sign-in, failing for a passing reason, is tried
  // again after a sixtieth of FirstSignInPatience, doubling, and ends the process so once a try
  // fails that long after the first; this call returns once it has succeeded. A renewal that
  // fails for a passing reason keeps the current client and is tried again after
  // RenewalRetryFirst, then doubling up to kRenewalRetryMax.
  void LoginRunner();

  // One exchange with Salesforce: renews the session first when it is due (exactly one caller
  // renews, the others go on at once with the current client; a caller still waiting at
  // `deadline` goes on without it), runs `operation(client)` with the current client, and when
  // Salesforce refuses the session as ended (kind SessionRefused), renews it (once for a burst
  // of refusals, waiting without holding a thread) and runs the operation once more with the
  // new client. `operation` returns the awaitable of one exchange, whose result is a Result.
  template <class Operation>
  auto Exchange(Operation operation, salesforce_client::Deadline deadline = salesforce_client::Deadline::max())
      -> decltype(operation(std::declval<const salesforce_client::SalesforceClient&>()));

  // Whether the last sign-in or renewal succeeded; false before the first. Cheap, from any thread.
  bool SignedIn() const { return signedIn_.load(); }

  // The current client; stays valid for the holder even after a renewal replaces it. None
  // before the first sign-in.
  ClientPtr Client() const { return client_.Get(); }

 private:
  struct Renewal;
  using Nanos = std::int64_t;                 // steady-clock nanoseconds
  static constexpr Nanos kNever = INT64_MIN;  // the zero time, older than any limit
  static Nanos nanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  // Awaits a due renewal for at most `deadline`.
  boost::asio::awaitable<void> renewIfDue(salesforce_client::Deadline deadline);
  // Salesforce refused `refused` as an ended session: unless another caller already replaced it,
  // signs in anew and gives the client to retry with (`refused` itself when there is none).
  boost::asio::awaitable<ClientPtr> renewRefused(ClientPtr refused, salesforce_client::Deadline deadline);
  bool due(std::chrono::steady_clock::time_point now) const;
  // Under stateMutex_: claims the renewal and sets the next due time before the sign-in, so
  // that callers arriving meanwhile find the session fresh.
  std::shared_ptr<Renewal> claim(std::chrono::steady_clock::time_point now);
  // Claims the renewal when one is due and none is under way, and starts it on the sign-in
  // thread; none when there is nothing to start.
  std::shared_ptr<Renewal> startIfDue();
  // Starts the claimed `renewal` on the sign-in thread.
  void start(std::shared_ptr<Renewal> renewal);
  // Signs in, stores the client or handles the failure, then wakes the renewal's waiters.
  boost::asio::awaitable<void> renew(std::shared_ptr<Renewal> renewal);
  // On the sign-in thread: wakes the session when its next renewal falls due, so that a session
  // nobody uses (a service out of rotation) still renews and recovers.
  void arm();
  static boost::asio::awaitable<void> waitFor(std::shared_ptr<Renewal> renewal, salesforce_client::Deadline deadline);

  const LoginSettings settings_;
  Clock clock_;
  Login login_;
  // Readers get the old client or the new one, whole; no lock is held across a sign-in.
  Replaceable<salesforce_client::SalesforceClient> client_{nullptr};
  // The session is due for renewal once the steady clock is past this time: four hours after
  // the current login began, or the retry time after a failed renewal.
  std::atomic<Nanos> dueAfter_{kNever};
  std::atomic<bool> signedIn_{false};        // the outcome of the last sign-in or renewal
  std::mutex stateMutex_;                    // guards the two below; never held across a sign-in
  std::shared_ptr<Renewal> renewal_;         // the sign-in under way, if any
  std::chrono::milliseconds retryDelay_{0};  // 0 unless the last renewal failed
  std::condition_variable firstClient_;      // the first sign-in has stored its client
  // When the first sign-in began its first try; only touched on the sign-in thread.
  std::optional<std::chrono::steady_clock::time_point> firstTry_;
  // Sign-ins are awaited here, on a loop of their own, never on an I/O thread: a test's login
  // may even hold this thread. The loop runs until the session ends.
  boost::asio::io_context signInContext_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> signInWork_{signInContext_.get_executor()};
  boost::asio::steady_timer renewalTimer_{signInContext_};  // only touched on the sign-in thread
  bool ending_ = false;                                     // likewise
  std::thread signInThread_;
};

template <class Operation>
auto SalesforceSession::Exchange(Operation operation, salesforce_client::Deadline deadline)
    -> decltype(operation(std::declval<const salesforce_client::SalesforceClient&>())) {
  co_await renewIfDue(deadline);
  ClientPtr client = Client();
  auto result = co_await operation(*client);
  if (result || result.error().kind != ErrorKind::SessionRefused) co_return result;
  ClientPtr renewed = co_await renewRefused(client, deadline);
  if (renewed == client) co_return result;  // no new session to try: the refusal stands
  co_return co_await operation(*renewed);
}

}  // namespace pw::salesforce
