// A customer's Account as the page sees it, and the two operations on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "salesforce_client/client.hpp"
#include "support/result.hpp"

namespace pw::salesforce {

inline constexpr std::string_view kAccountPreferenceField = "Server_Patch_Update_Preferences__c";
inline constexpr std::string_view kAccountFields = "Id,Name,Server_Patch_Update_Preferences__c";

struct Account {
  std::string ID;
  std::string Name;
  std::string PatchUpdatePreference;

  // Writes PatchUpdatePreference into the Account `ID`; succeeds when Salesforce accepted it,
  // fails with the client's error otherwise. The name is never sent.
  boost::asio::awaitable<Result<void>> Update(const salesforce_client::SalesforceClient& client) const;
};

// Reads the Account. When no record came back the error says so with the id and keeps the
// kind of the client's failure (NotFound, SessionRefused, Transport, ...). A lookup still
// running at the deadline is abandoned, as a failed one.
boost::asio::awaitable<Result<Account>> GetAccount(const salesforce_client::SalesforceClient& client,
                                                   std::string_view AccountID,
                                                   std::optional<salesforce_client::Deadline> deadline = std::nullopt);

}  // namespace pw::salesforce
