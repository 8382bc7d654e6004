// The process-wide Salesforce session: one signed-in client, renewed once it is more
// than four hours old, shared by every request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "salesforce_client/client.hpp"

namespace pw::salesforce {

inline constexpr std::chrono::hours UpdateSessionDelay{4};
// After a renewal that failed for a passing reason (Salesforce unreachable, 5xx), the next
// try waits this long, doubling up to RenewalRetryMax.
inline constexpr std::chrono::seconds RenewalRetryFirst{30};
inline constexpr std::chrono::minutes RenewalRetryMax{15};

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
  std::string ClientSecret;                // client credentials
  std::optional<sf::PrivateKey> JWTKey;    // JWT bearer
  std::string JWTAudience = "https://login.salesforce.com";

  // Who signs in, as the fatal line names it: the consumer key for client credentials,
  // the user name otherwise.
  const std::string& SignInName() const { return Mode == SignInMode::ClientCredentials ? ClientID : User; }
};

using ClientPtr = std::shared_ptr<const sf::SalesforceClient>;

// Makes a new signed-in client in the configured mode. A failure of kind Refused is a
// refusal of the credentials; the client's log lines tell the reason.
Result<ClientPtr> SignIn(const LoginSettings& settings);

class SalesforceSession {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Login = std::function<Result<ClientPtr>(const LoginSettings&)>;

  explicit SalesforceSession(Clock clock = &std::chrono::steady_clock::now, Login loginFn = &SignIn);

  // Renews the session when its login began more than UpdateSessionDelay ago. Exactly one
  // caller renews; the others go on at once with the current client.
  // The first sign-in, and a refusal of the credentials at any time, end the process with
  // "Erreur à l'authentification pour <name>". A renewal that fails for a passing reason
  // keeps the current client and is tried again after RenewalRetryFirst, then doubling.
  void LoginRunner(const LoginSettings& settings);

  // The current client; stays valid for the holder even after a renewal replaces it.
  ClientPtr Client() const {
    std::lock_guard lock(clientMutex_);
    return client_;
  }

  // Salesforce refused `refused` as an ended session: unless another caller already replaced it,
  // sign in anew. Callers wait for a renewal under way, since their client no longer works.
  // While renewals fail for a passing reason, they are not tried before the next retry time.
  ClientPtr RenewRefused(const ClientPtr& refused, const LoginSettings& settings);

 private:
  using Nanos = std::int64_t;  // steady-clock nanoseconds
  static constexpr Nanos kNever = INT64_MIN;  // the zero time, older than any limit
  static Nanos nanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  bool due(std::chrono::steady_clock::time_point now) const;
  void store(ClientPtr client);
  void renew(const LoginSettings& settings, std::chrono::steady_clock::time_point now);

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
  std::mutex renewing_;                       // held by the one caller that signs in
  std::chrono::seconds retryDelay_{0};        // under renewing_: 0 unless the last renewal failed
};

// The one session of the process.
SalesforceSession& MySalesforceSession();

// Runs one exchange with `client`; when Salesforce refuses the session as ended, renews it
// (once for a burst of refusals) and runs the exchange once more with the new client.
template <class Exchange>
auto WithSessionRenewal(SalesforceSession& session, const LoginSettings& settings, ClientPtr client,
                        Exchange exchange) {
  bool refused = false;
  auto result = exchange(*client, &refused);
  if (!refused) return result;
  ClientPtr renewed = session.RenewRefused(client, settings);
  if (renewed == client) return result;  // no new session to try: the refusal stands
  return exchange(*renewed, nullptr);
}

}  // namespace pw::salesforce
