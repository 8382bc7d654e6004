// The process-wide Salesforce session: one signed-in client, renewed once it is more
// than four hours old, shared by every request.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "salesforce_client/client.hpp"

namespace pw::salesforce {

inline constexpr std::chrono::hours kUpdateSessionDelay{4};
// After a renewal that failed for a passing reason (Salesforce unreachable, 5xx), the next
// try waits this long, doubling up to kRenewalRetryMax.
inline constexpr std::chrono::seconds kRenewalRetryFirst{30};
inline constexpr std::chrono::minutes kRenewalRetryMax{15};

// How the service signs in to Salesforce.
enum class SignInMode { Soap, ClientCredentials, JWT };

// What a sign-in needs. The first six texts are those of the SOAP login, in the order
// Salesforce needs them; the OAuth modes use the client id and their own fields.
struct LoginSettings {
  LoginSettings() = default;
  LoginSettings(std::string url, std::string clientID, std::string apiVersion, std::string user, std::string password,
                std::string securityToken)
      : URL(std::move(url)),
        ClientID(std::move(clientID)),
        APIVersion(std::move(apiVersion)),
        User(std::move(user)),
        Password(std::move(password)),
        SecurityToken(std::move(securityToken)) {}

  std::string URL;
  std::string ClientID;
  std::string APIVersion;
  std::string User;
  std::string Password;
  std::string SecurityToken;
  SignInMode Mode = SignInMode::Soap;
  std::string ClientSecret;                             // client credentials
  std::optional<salesforce_client::PrivateKey> JWTKey;  // JWT bearer
  std::string JWTAudience = "https://login.salesforce.com";
  // Where the clients report the organisation's API usage; none keeps no reading.
  std::shared_ptr<salesforce_client::APIUsage> Usage;
  // The first wait after a renewal that failed for a passing reason. Tests shorten it
  // (RENEWAL_RETRY_BASE_MS); the service keeps kRenewalRetryFirst.
  std::chrono::milliseconds RenewalRetryFirst{kRenewalRetryFirst};

  // Who signs in, as the fatal line names it: the consumer key for client credentials,
  // the user name otherwise.
  const std::string& SignInName() const { return Mode == SignInMode::ClientCredentials ? ClientID : User; }
};

using ClientPtr = std::shared_ptr<const salesforce_client::SalesforceClient>;

// Makes a new signed-in client in the configured mode, on the process's shared transport,
// awaited on the calling coroutine's io_context. A failure of kind Refused is a refusal of the
// credentials; the client's log lines tell the reason.
boost::asio::awaitable<Result<ClientPtr>> SignIn(LoginSettings settings);

class SalesforceSession {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Awaited on the session's sign-in thread; the settings stay alive until it ends.
  using Login = std::function<boost::asio::awaitable<Result<ClientPtr>>(const LoginSettings&)>;

  explicit SalesforceSession(Clock clock = &std::chrono::steady_clock::now, Login loginFn = &SignIn);
  ~SalesforceSession();
  SalesforceSession(const SalesforceSession&) = delete;
  SalesforceSession& operator=(const SalesforceSession&) = delete;

  // Renews the session when its login began more than kUpdateSessionDelay ago. Exactly one
  // caller renews; the others go on at once with the current client.
  // The first sign-in, and a refusal of the credentials at any time, end the process with
  // "Erreur à l'authentification pour <name>". A renewal that fails for a passing reason
  // keeps the current client and is tried again after settings.RenewalRetryFirst, then doubling.
  // Every sign-in is awaited on the session's own sign-in thread; this call waits for its
  // outcome, holding the calling thread: for start-up and threads of their own, never an I/O
  // thread nor the sign-in thread.
  void LoginRunner(const LoginSettings& settings);
  // The same for a flow on an I/O thread: the caller that renews awaits the sign-in on the
  // sign-in thread without holding its own.
  // A caller still waiting at `deadline` goes on without it (the sign-in goes on for others).
  boost::asio::awaitable<void> LoginRunnerAsync(
      const LoginSettings& settings, salesforce_client::Deadline deadline = salesforce_client::Deadline::max());

  // Whether the last sign-in or renewal succeeded; false before the first. Cheap, from any thread.
  bool SignedIn() const { return signedIn_.load(); }

  // Starts a renewal on the sign-in thread when one is due (four hours on, or the retry time of
  // a failed one) and none is under way, and returns at once: a session that nobody uses, with
  // no visitor sent its way, still recovers.
  void RenewIfDue(const LoginSettings& settings);

  // The current client; stays valid for the holder even after a renewal replaces it.
  ClientPtr Client() const {
    std::lock_guard lock(clientMutex_);
    return client_;
  }

  // Salesforce refused `refused` as an ended session: unless another caller already replaced it,
  // sign in anew. Callers await a renewal under way, since their client no longer works; none
  // holds a thread meanwhile. While renewals fail for a passing reason, they are not tried
  // before the next retry time.
  boost::asio::awaitable<ClientPtr> RenewRefused(
      ClientPtr refused, LoginSettings settings,
      salesforce_client::Deadline deadline = salesforce_client::Deadline::max());

 private:
  struct Renewal;
  using Nanos = std::int64_t;                 // steady-clock nanoseconds
  static constexpr Nanos kNever = INT64_MIN;  // the zero time, older than any limit
  static Nanos nanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  bool due(std::chrono::steady_clock::time_point now) const;
  void store(ClientPtr client);
  // Under stateMutex_: claims the renewal and sets the next due time before the sign-in, so
  // that callers arriving meanwhile find the session fresh.
  std::shared_ptr<Renewal> claim(std::chrono::steady_clock::time_point now);
  // Claims the renewal when one is due and none is under way, and starts it on the sign-in
  // thread; none when there is nothing to start.
  std::shared_ptr<Renewal> startIfDue(const LoginSettings& settings);
  // Starts the claimed `renewal` on the sign-in thread.
  void start(std::shared_ptr<Renewal> renewal, LoginSettings settings);
  // Signs in, stores the client or handles the failure, then wakes the renewal's waiters.
  boost::asio::awaitable<void> renew(std::shared_ptr<Renewal> renewal, LoginSettings settings);
  static boost::asio::awaitable<void> waitFor(std::shared_ptr<Renewal> renewal, salesforce_client::Deadline deadline);

  Clock clock_;
  Login login_;
  // Guards only the copy and the swap of the pointer, never a login: readers get the old
  // client or the new one, whole. (libstdc++'s atomic<shared_ptr> would do, but its lock bit
  // is invisible to ThreadSanitizer.)
  mutable std::mutex clientMutex_;
  ClientPtr client_;
  // The session is due for renewal once the steady clock is past this time: four hours after
  // the current login began, or the retry time after a failed renewal.
  std::atomic<Nanos> dueAfter_{kNever};
  std::atomic<bool> signedIn_{false};        // the outcome of the last sign-in or renewal
  std::mutex stateMutex_;                    // guards the two below; never held across a sign-in
  std::shared_ptr<Renewal> renewal_;         // the sign-in under way, if any
  std::chrono::milliseconds retryDelay_{0};  // 0 unless the last renewal failed
  // Sign-ins are awaited here, on a loop of their own, never on an I/O thread: a test's login
  // may even hold this thread. The loop runs until the session ends.
  boost::asio::io_context signInContext_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> signInWork_{signInContext_.get_executor()};
  std::thread signInThread_;
};

// The one session of the process.
SalesforceSession& MySalesforceSession();

// Runs one exchange with `client`; when Salesforce refuses the session as ended (a failure of
// kind SessionRefused), renews it (once for a burst of refusals) and runs the exchange once more
// with the new client. `exchange(client)` returns the awaitable of one exchange, whose result
// is a Result.
template <class Exchange>
auto WithSessionRenewal(SalesforceSession& session, const LoginSettings& settings, ClientPtr client, Exchange exchange,
                        salesforce_client::Deadline deadline = salesforce_client::Deadline::max())
    -> decltype(exchange(*client)) {
  auto result = co_await exchange(*client);
  if (result || result.error().kind != ErrorKind::SessionRefused) co_return result;
  ClientPtr renewed = co_await session.RenewRefused(client, settings, deadline);
  if (renewed == client) co_return result;  // no new session to try: the refusal stands
  co_return co_await exchange(*renewed);
}

}  // namespace pw::salesforce
