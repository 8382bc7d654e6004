// The address of an Account's record page in Lightning, for the staff's button on a notice.
#pragma once

#include <string>
#include <string_view>

namespace pw::salesforce {

// "https://<my domain>.lightning.force.com/lightning/r/Account/<id>/view" from the instance URL
// that the sign-in returned, "https://<my domain>.my.salesforce.com" (a sandbox's
// "https://<x>--<sbx>.sandbox.my.salesforce.com" gives "...sandbox.lightning.force.com").
// Empty for any other instance URL, whose Lightning domain cannot be told from it, and for an id
// that is not one Salesforce gives.
std::string LightningRecordURL(std::string_view instanceURL, std::string_view accountID);

}  // namespace pw::salesforce
