// Why Salesforce did not take a choice, in the few French words that the staff read on a notice:
// never the text of the log line, which is English, long and may quote the peer.
#pragma once

#include <string>

#include "support/result.hpp"

namespace pw::salesforce {

// From Salesforce's error code when it gave one ("maintenance en lecture seule", "droits
// insuffisants sur le champ", ...), else from the HTTP status ("Salesforce indisponible
// (HTTP 503)"), else from the kind of failure ("Salesforce injoignable" when nothing came back).
std::string RefusalReason(const Error& error);

// The reason for a choice kept because the service's share of the organisation's API calls is
// spent for the moment.
inline constexpr std::string_view kAllowanceReason = "limite d'appels atteinte";

}  // namespace pw::salesforce
