#include "salesforce/refusal_reason.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace pw::salesforce {
namespace {

// Salesforce's codes for the refusals a write of one picklist field of an Account meets.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kByCode{{
    {"INSERT_UPDATE_DELETE_NOT_ALLOWED_DURING_MAINTENANCE", "maintenance en lecture seule"},
    {"INVALID_FIELD_FOR_INSERT_UPDATE", "droits insuffisants sur le champ"},
    {"INSUFFICIENT_ACCESS_OR_READONLY", "droits insuffisants sur le compte"},
    {"INSUFFICIENT_ACCESS_ON_CROSS_REFERENCE_ENTITY", "droits insuffisants sur le compte"},
    {"INVALID_OR_NULL_FOR_RESTRICTED_PICKLIST",
     "valeur refus\xC3\xA9"
     "e par la liste de s\xC3\xA9lection"},
    {"FIELD_CUSTOM_VALIDATION_EXCEPTION", "refus\xC3\xA9 par une r\xC3\xA8gle de validation"},
    {"INVALID_FIELD", "champ inconnu de Salesforce"},
    {"NOT_FOUND", "compte introuvable"},
    {"ENTITY_IS_DELETED", "compte introuvable"},
    {"INVALID_CROSS_REFERENCE_KEY", "compte introuvable"},
    {"MALFORMED_ID", "compte introuvable"},
    {"REQUEST_LIMIT_EXCEEDED", "limite d'appels atteinte"},
    {"UNABLE_TO_LOCK_ROW", "compte verrouill\xC3\xA9 par une autre mise \xC3\xA0 jour"},
    {"ENTITY_IS_LOCKED", "compte verrouill\xC3\xA9"},
    {"SERVER_UNAVAILABLE", "Salesforce indisponible"},
    {"REQUEST_RUNNING_TOO_LONG", "Salesforce trop lent \xC3\xA0 r\xC3\xA9pondre"},
    {"INVALID_SESSION_ID",
     "session Salesforce refus\xC3\xA9"
     "e"},
}};

std::string withStatus(std::string_view words, unsigned status) {
  return std::string(words) + " (HTTP " + std::to_string(status) + ")";
}

}  // namespace

std::string RefusalReason(const Error& error) {
  for (const auto& [code, words] : kByCode) {
    if (error.peerCode == code) return std::string(words);
  }
  const unsigned status = error.status;
  if (status == 401)
    return withStatus(
        "session Salesforce refus\xC3\xA9"
        "e",
        status);
  if (status == 403) return withStatus("droits insuffisants", status);
  if (status == 404) return "compte introuvable";
  if (status == 429) return withStatus("limite d'appels atteinte", status);
  if (status >= 500) return withStatus("Salesforce indisponible", status);
  if (status != 0) return withStatus("refus de Salesforce", status);
  switch (error.kind) {
    case ErrorKind::Transport: return "Salesforce injoignable";
    case ErrorKind::NotFound: return "compte introuvable";
    case ErrorKind::SessionRefused:
    case ErrorKind::Refused:
      return "session Salesforce refus\xC3\xA9"
             "e";
    case ErrorKind::Other: break;
  }
  return "r\xC3\xA9ponse inattendue de Salesforce";
}

}  // namespace pw::salesforce
