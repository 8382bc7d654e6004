#include "salesforce/session.hpp"

#include "support/log.hpp"
#include "support/metrics.hpp"

namespace pw::salesforce {

ClientPtr login(const LoginSettings& settings) {
  auto client = std::make_shared<sf::SalesforceClient>(
      sf::NewSalesforceClient(settings.URL, settings.ClientID, settings.APIVersion));
  if (!client->LoginWithPassword(settings.User, settings.Password, settings.SecurityToken)) {
    log::Fatal("Erreur \xC3\xA0 l'authentification pour", settings.User);
  }
  return client;
}

SalesforceSession::SalesforceSession(Clock clock, Login loginFn)
    : clock_(std::move(clock)), login_(std::move(loginFn)) {}

bool SalesforceSession::due(std::chrono::steady_clock::time_point now) const {
  std::int64_t started = timestamp_.load();
  if (started == kNever) return true;
  auto elapsed = now.time_since_epoch() - std::chrono::nanoseconds(started);
  return elapsed > UpdateSessionDelay;  // exactly four hours is not yet due
}

void SalesforceSession::renew(const LoginSettings& settings, std::chrono::steady_clock::time_point now) {
  // The new time is set before the login, so that callers arriving meanwhile find the
  // session fresh and go on with the current client.
  auto started = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  bool first = timestamp_.exchange(started) == kNever;
  ClientPtr client = login_(settings);
  metrics::CountSignIn(first ? metrics::SignInKind::SignIn : metrics::SignInKind::Renewal, client != nullptr);
  store(std::move(client));
}

void SalesforceSession::store(ClientPtr client) {
  std::lock_guard lock(clientMutex_);
  client_ = std::move(client);
}

void SalesforceSession::LoginRunner(const LoginSettings& settings) {
  auto now = clock_();
  if (!due(now)) return;
  std::unique_lock lock(renewing_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another caller is renewing
  if (!due(now)) return;          // renewed while we looked
  renew(settings, now);
}

ClientPtr SalesforceSession::RenewRefused(const ClientPtr& refused, const LoginSettings& settings) {
  std::lock_guard lock(renewing_);
  ClientPtr current = Client();
  if (current != refused) return current;
  renew(settings, clock_());
  return Client();
}

SalesforceSession& MySalesforceSession() {
  static SalesforceSession session;
  return session;
}

}  // namespace pw::salesforce
