// The SOAP login's end: Salesforce retires it with its Summer '27 release, and a service that
// still signs in that way says so at every start.
#pragma once

#include <chrono>
#include <string>

namespace pw::app {

// The day Salesforce retires the SOAP login (API 31.0 to 64.0) with its Summer '27 release.
inline constexpr std::chrono::year_month_day kSoapLoginRetirement{std::chrono::year{2027}, std::chrono::June,
                                                                  std::chrono::day{1}};

// The text of the [WARN] line of a start in SOAP mode: the retirement, its date and the days
// left from `now` (a UTC day), and what to move to.
std::string SoapRetirementWarning(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace pw::app
