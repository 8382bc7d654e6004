// The process-wide Salesforce session: one logged-in client, renewed once it is more
// than four hours old, shared by every request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "salesforce_client/client.hpp"

namespace pw::salesforce {

inline constexpr std::chrono::hours UpdateSessionDelay{4};

// The six texts of a login, in the order Salesforce needs them.
struct LoginSettings {
  std::string URL;
  std::string ClientID;
  std::string APIVersion;
  std::string User;
  std::string Password;
  std::string SecurityToken;
};

using ClientPtr = std::shared_ptr<const sf::SalesforceClient>;

// Makes a new logged-in client, or ends the process with "Erreur à l'authentification pour <user>".
ClientPtr login(const LoginSettings& settings);

class SalesforceSession {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Login = std::function<ClientPtr(const LoginSettings&)>;

  explicit SalesforceSession(Clock clock = &std::chrono::steady_clock::now, Login loginFn = &login);

  // Renews the session when its login began more than UpdateSessionDelay ago. Exactly one
  // caller renews; the others go on at once with the current client.
  void LoginRunner(const LoginSettings& settings);

  // The current client; stays valid for the holder even after a renewal replaces it.
  ClientPtr Client() const {
    std::lock_guard lock(clientMutex_);
    return client_;
  }

  // Salesforce refused `refused` as an ended session: unless another caller already replaced it,
  // log in anew. Callers wait for a renewal under way, since their client no longer works.
  ClientPtr RenewRefused(const ClientPtr& refused, const LoginSettings& settings);

 private:
  static constexpr std::int64_t kNever = INT64_MIN;  // the zero time, older than any limit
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
  std::atomic<std::int64_t> timestamp_{kNever};  // steady-clock nanoseconds of the current login's start
  std::mutex renewing_;                          // held by the one caller that logs in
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
  client = session.RenewRefused(client, settings);
  return exchange(*client, nullptr);
}

}  // namespace pw::salesforce
