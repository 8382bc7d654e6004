#include "salesforce/refusal_reason.hpp"

#include <gtest/gtest.h>

namespace pw::salesforce {
namespace {

// The log's text is never what the staff read: each case carries one that must not show.
constexpr std::string_view kLogText = "[salesforce] Error. http code: 503 Error Message:  x Error Code: y";

TEST(refusal_reason, names_salesforce_reason_in_french_from_its_code_then_its_status_then_the_kind) {
  struct Case {
    ErrorKind kind;
    std::string_view code;
    unsigned status;
    std::string_view reason;
  } cases[] = {
      // Nothing came back, or nothing that says why.
      {ErrorKind::Transport, "", 0, "Salesforce injoignable"},
      {ErrorKind::Other, "", 0, "r\xC3\xA9ponse inattendue de Salesforce"},
      {ErrorKind::NotFound, "", 0, "compte introuvable"},
      {ErrorKind::SessionRefused, "", 0,
       "session Salesforce refus\xC3\xA9"
       "e"},
      // The code wins over the status it came with.
      {ErrorKind::Transport, "INSERT_UPDATE_DELETE_NOT_ALLOWED_DURING_MAINTENANCE", 503,
       "maintenance en lecture seule"},
      {ErrorKind::Other, "INVALID_FIELD_FOR_INSERT_UPDATE", 400, "droits insuffisants sur le champ"},
      {ErrorKind::Other, "INVALID_OR_NULL_FOR_RESTRICTED_PICKLIST", 400,
       "valeur refus\xC3\xA9"
       "e par la liste de s\xC3\xA9lection"},
      {ErrorKind::Other, "FIELD_CUSTOM_VALIDATION_EXCEPTION", 400, "refus\xC3\xA9 par une r\xC3\xA8gle de validation"},
      {ErrorKind::NotFound, "NOT_FOUND", 404, "compte introuvable"},
      {ErrorKind::Transport, "REQUEST_LIMIT_EXCEEDED", 403, "limite d'appels atteinte"},
      {ErrorKind::Transport, "UNABLE_TO_LOCK_ROW", 400, "compte verrouill\xC3\xA9 par une autre mise \xC3\xA0 jour"},
      // A code of no known meaning, or none: the status says what it can.
      {ErrorKind::Other, "SOMETHING_NEW", 400, "refus de Salesforce (HTTP 400)"},
      {ErrorKind::Other, "", 403, "droits insuffisants (HTTP 403)"},
      {ErrorKind::NotFound, "", 404, "compte introuvable"},
      {ErrorKind::Transport, "", 429, "limite d'appels atteinte (HTTP 429)"},
      {ErrorKind::Transport, "", 502, "Salesforce indisponible (HTTP 502)"},
  };
  for (const Case& c : cases) {
    const std::string reason = RefusalReason(Error{std::string(kLogText), c.kind, std::string(c.code), c.status});
    EXPECT_EQ(reason, c.reason) << c.code << " " << c.status;
    EXPECT_EQ(reason.find("[salesforce]"), std::string::npos);
  }
}

}  // namespace
}  // namespace pw::salesforce
