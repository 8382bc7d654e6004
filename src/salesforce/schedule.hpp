// The eight patch schedules that the page offers and that alone may be written to an Account.
#pragma once

#include <array>
#include <string_view>

namespace pw::salesforce {

inline constexpr std::array<std::string_view, 8> ScheduleList = {
    "Je ne souhaite pas appliquer de strat\xC3\xA9gie",
    "Lundi \xC3\xA0 partir de 04:00",
    "Mardi \xC3\xA0 partir de 04:00",
    "Mercredi \xC3\xA0 partir de 04:00",
    "Jeudi \xC3\xA0 partir de 04:00",
    "Vendredi \xC3\xA0 partir de 04:00",
    "Samedi \xC3\xA0 partir de 04:00",
    "Dimanche \xC3\xA0 partir de 04:00",
};

// True when `selected` is byte for byte one of the schedules: nothing is trimmed,
// case-folded or normalised.
constexpr bool ValidSchedule(std::string_view selected) {
  for (std::string_view entry : ScheduleList) {
    if (entry == selected) return true;
  }
  return false;
}

}  // namespace pw::salesforce
