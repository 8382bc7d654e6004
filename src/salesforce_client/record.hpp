// One Salesforce record as a JSON object: its object type in "attributes", its id in "Id".
#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace pw::salesforce_client {

// Fields that Salesforce computes or that belong to other objects: an update never sends them.
inline constexpr std::array<std::string_view, 15> ExcludedUpdateFields = {
    "LastModifiedDate", "LastReferencedDate", "IsClosed",      "ContactPhone", "CreatedById",
    "CaseNumber",       "ContactFax",         "ContactMobile", "IsDeleted",    "LastViewedDate",
    "SystemModstamp",   "CreatedDate",        "ContactEmail",  "ClosedDate",   "LastModifiedById"};

class SalesforceRecord {
 public:
  SalesforceRecord() = default;
  // A record of these fields, which keep their own memory resource.
  explicit SalesforceRecord(boost::json::object fields) : fields_(std::move(fields)) {}
  SalesforceRecord& SetField(std::string_view name, boost::json::value value);
  // The field's value when it is text; the empty text otherwise.
  std::string FieldText(std::string_view name) const;
  std::string ObjectType() const;
  std::string RecordId() const;

  const boost::json::object& fields() const { return fields_; }
  boost::json::object& fields() { return fields_; }

  // The update body: every field but "attributes", "Id" and the excluded ones, compact, members in byte order.
  std::string UpdateBody() const;

 private:
  boost::json::object fields_;
};

// A record of this type with nothing but its "attributes"; its values live in `storage`.
SalesforceRecord NewRecord(std::string_view objectType, boost::json::storage_ptr storage = {});

}  // namespace pw::salesforce_client
