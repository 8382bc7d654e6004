#include "salesforce/account.hpp"

namespace pw::salesforce {

boost::asio::awaitable<Result<Account>> GetAccount(const sf::SalesforceClient& client, std::string_view AccountID,
                                                   std::optional<sf::Deadline> deadline) {
  Result<sf::SalesforceRecord> record = co_await client.FetchRecord("Account", AccountID, deadline);
  if (!record) {
    co_return Error{"Salesforce returned no object with survey id " + std::string(AccountID), record.error().kind};
  }
  // The id is the one Salesforce wrote, which may be the 18-character form of the one asked for.
  co_return Account{record->FieldText("Id"), record->FieldText("Name"), record->FieldText(PreferenceField)};
}

boost::asio::awaitable<Result<void>> Account::Update(const sf::SalesforceClient& client) const {
  sf::SalesforceRecord record = sf::NewRecord("Account");
  record.SetField("Id", boost::json::string(ID));
  record.SetField(PreferenceField, boost::json::string(PatchUpdatePreference));
  co_return co_await client.UpdateRecord(record);
}

}  // namespace pw::salesforce
