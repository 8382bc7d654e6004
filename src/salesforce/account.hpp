// A customer's Account as the page sees it, and the two operations on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "salesforce_client/client.hpp"
#include "support/result.hpp"

namespace pw::salesforce {

inline constexpr std::string_view PreferenceField = "Server_Patch_Update_Preferences__c";

struct Account {
  std::string ID;
  std::string Name;
  std::string PatchUpdatePreference;

  // Writes PatchUpdatePreference into the Account `ID`; true when Salesforce accepted it.
  // The name is never sent.
  boost::asio::awaitable<bool> Update(const sf::SalesforceClient& client, bool* sessionRefused = nullptr) const;
};

// Reads the Account; the error is present exactly when no record came back. A lookup
// still running at the deadline is abandoned, as a failed one.
boost::asio::awaitable<std::pair<Account, std::optional<Error>>> GetAccount(
    const sf::SalesforceClient& client, std::string_view AccountID, bool* sessionRefused = nullptr,
    std::optional<sf::Deadline> deadline = std::nullopt);

}  // namespace pw::salesforce
