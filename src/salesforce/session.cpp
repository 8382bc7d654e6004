#include "salesforce/session.hpp"

#include <algorithm>

#include "support/log.hpp"

namespace pw::salesforce {

Result<ClientPtr> SignIn(const LoginSettings& settings) {
  auto client = std::make_shared<sf::SalesforceClient>(
      sf::NewSalesforceClient(settings.URL, settings.ClientID, settings.APIVersion));
  Result<void> signedIn = [&]() -> Result<void> {
    switch (settings.Mode) {
      case SignInMode::ClientCredentials: return client->LoginWithClientCredentials(settings.ClientSecret);
      case SignInMode::JWT:
        if (!settings.JWTKey) return Error{"no private key", ErrorKind::Refused};
        return client->LoginWithJWT(settings.User, *settings.JWTKey, settings.JWTAudience);
      case SignInMode::Soap: break;
    }
    return client->LoginWithPassword(settings.User, settings.Password, settings.SecurityToken);
  }();
  if (!signedIn) return signedIn.error();
  return ClientPtr(std::move(client));
}

SalesforceSession::SalesforceSession(Clock clock, Login loginFn)
    : clock_(std::move(clock)), login_(std::move(loginFn)) {}

bool SalesforceSession::due(std::chrono::steady_clock::time_point now) const {
  Nanos after = dueAfter_.load();
  return after == kNever || nanos(now) > after;  // exactly four hours is not yet due
}

void SalesforceSession::renew(const LoginSettings& settings, std::chrono::steady_clock::time_point now) {
  // The next due time is set before the sign-in, so that callers arriving meanwhile find the
  // session fresh and go on with the current client.
  dueAfter_.store(nanos(now + UpdateSessionDelay));
  Result<ClientPtr> signedIn = login_(settings);
  if (signedIn) {
    store(std::move(*signedIn));
    retryDelay_ = std::chrono::seconds{0};
    return;
  }
  // Without a client there is nothing to serve with; a refused credential would only lock
  // the user out if tried again.
  if (!Client() || signedIn.error().kind == ErrorKind::Refused) {
    log::Fatal("Erreur \xC3\xA0 l'authentification pour", settings.SignInName());
  }
  // Salesforce could not be reached or answered no login reply: a blip must not stop the
  // service. Requests go on with the current client until a later try succeeds.
  retryDelay_ = retryDelay_.count() == 0
                    ? RenewalRetryFirst
                    : std::min<std::chrono::seconds>(retryDelay_ * 2, RenewalRetryMax);
  dueAfter_.store(nanos(clock_() + retryDelay_));
  log::Println("[ERROR] the Salesforce session could not be renewed; going on with the current one, next try in",
               std::to_string(retryDelay_.count()), "s");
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
  auto now = clock_();
  if (retryDelay_.count() != 0 && !due(now)) return current;  // a failed renewal is not retried before its time
  renew(settings, now);
  return Client();
}

SalesforceSession& MySalesforceSession() {
  static SalesforceSession session;
  return session;
}

}  // namespace pw::salesforce
