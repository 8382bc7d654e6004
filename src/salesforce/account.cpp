#include "salesforce/account.hpp"

namespace pw::salesforce {

std::pair<Account, std::optional<Error>> GetAccount(const sf::SalesforceClient& client, std::string_view AccountID,
                                                    bool* sessionRefused) {
  std::optional<sf::SalesforceRecord> record = client.FetchRecord("Account", AccountID, sessionRefused);
  if (!record) {
    return {Account{}, Error{"Salesforce returned no object with survey id " + std::string(AccountID)}};
  }
  // The id is the one Salesforce wrote, which may be the 18-character form of the one asked for.
  return {Account{record->FieldText("Id"), record->FieldText("Name"), record->FieldText(PreferenceField)},
          std::nullopt};
}

bool Account::Update(const sf::SalesforceClient& client, bool* sessionRefused) const {
  sf::SalesforceRecord record = sf::NewRecord("Account");
  record.SetField("Id", boost::json::string(ID));
  record.SetField(PreferenceField, boost::json::string(PatchUpdatePreference));
  return client.UpdateRecord(record, sessionRefused);
}

}  // namespace pw::salesforce
