#include "salesforce/account.hpp"

namespace pw::salesforce {

boost::asio::awaitable<std::pair<Account, std::optional<Error>>> GetAccount(const sf::SalesforceClient& client,
                                                                             std::string_view AccountID,
                                                                             bool* sessionRefused,
                                                                             std::optional<sf::Deadline> deadline) {
  std::optional<sf::SalesforceRecord> record = co_await client.FetchRecord("Account", AccountID, sessionRefused, deadline);
  if (!record) {
    co_return std::pair{Account{}, std::optional<Error>(Error{"Salesforce returned no object with survey id " +
                                                              std::string(AccountID)})};
  }
  // The id is the one Salesforce wrote, which may be the 18-character form of the one asked for.
  co_return std::pair{Account{record->FieldText("Id"), record->FieldText("Name"), record->FieldText(PreferenceField)},
                      std::optional<Error>()};
}

boost::asio::awaitable<bool> Account::Update(const sf::SalesforceClient& client, bool* sessionRefused) const {
  sf::SalesforceRecord record = sf::NewRecord("Account");
  record.SetField("Id", boost::json::string(ID));
  record.SetField(PreferenceField, boost::json::string(PatchUpdatePreference));
  co_return co_await client.UpdateRecord(record, sessionRefused);
}

}  // namespace pw::salesforce
