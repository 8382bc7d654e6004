#include "salesforce/account.hpp"

namespace pw::salesforce {

boost::asio::awaitable<Result<Account>> GetAccount(const salesforce_client::SalesforceClient& client,
                                                   std::string_view AccountID,
                                                   std::optional<salesforce_client::Deadline> deadline) {
  // The page uses three fields: only they are asked for.
  Result<salesforce_client::SalesforceRecord> record =
      co_await client.FetchRecord("Account", AccountID, deadline, kAccountFields);
  if (!record) {
    co_return Error{"Salesforce returned no object with survey id " + std::string(AccountID), record.error().kind,
                    record.error().peerCode, record.error().status};
  }
  // The id is the one Salesforce wrote, which may be the 18-character form of the one asked for.
  co_return Account{record->FieldText("Id"), record->FieldText("Name"), record->FieldText(kAccountPreferenceField)};
}

boost::asio::awaitable<Result<void>> Account::Update(const salesforce_client::SalesforceClient& client) const {
  salesforce_client::SalesforceRecord record = salesforce_client::NewRecord("Account");
  record.SetField("Id", boost::json::string(ID));
  record.SetField(kAccountPreferenceField, boost::json::string(PatchUpdatePreference));
  co_return co_await client.UpdateRecord(record);
}

}  // namespace pw::salesforce
