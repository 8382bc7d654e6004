#include "salesforce_client/record.hpp"

#include <algorithm>

#include "support/json_writer.hpp"

namespace pw::salesforce_client {

SalesforceRecord NewRecord(std::string_view objectType, boost::json::storage_ptr storage) {
  boost::json::object fields(std::move(storage));
  fields["attributes"] = boost::json::object{{"type", objectType}, {"url", ""}};
  return SalesforceRecord(std::move(fields));
}

SalesforceRecord& SalesforceRecord::SetField(std::string_view name, boost::json::value value) {
  fields_[name] = std::move(value);
  return *this;
}

std::string SalesforceRecord::FieldText(std::string_view name) const {
  const boost::json::value* v = fields_.if_contains(name);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

std::string SalesforceRecord::ObjectType() const {
  const boost::json::value* attributes = fields_.if_contains("attributes");
  if (!attributes || !attributes->is_object()) return {};
  const boost::json::value* type = attributes->get_object().if_contains("type");
  if (!type || !type->is_string()) return {};
  return std::string(type->get_string());
}

std::string SalesforceRecord::RecordId() const { return FieldText("Id"); }

std::string SalesforceRecord::UpdateBody() const {
  boost::json::object body;
  for (const auto& member : fields_) {
    std::string_view name = member.key();
    if (name == "attributes" || name == "Id") continue;
    if (std::find(ExcludedUpdateFields.begin(), ExcludedUpdateFields.end(), name) != ExcludedUpdateFields.end()) {
      continue;
    }
    body[name] = member.value();
  }
  return json::Write(body);  // members come out in ascending byte order
}

}  // namespace pw::salesforce_client
