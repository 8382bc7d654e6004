/*
 * Words the SOAP login warning from the count of whole UTC days between `now` and the retirement
 * day.
 */
#include "app/soap_retirement.hpp"

namespace pw::app {

std::string SoapRetirementWarning(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Dropping the time of day makes 23:59 on the eve count as one full day left, hence "tomorrow".
  const auto today = floor<days>(now);
  const auto retirement = sys_days(kSoapLoginRetirement);
  const long long left = (retirement - today).count();
  std::string when = left > 1    ? std::to_string(left) + " days from now"
                     : left == 1 ? "tomorrow"
                     : left == 0 ? "today"
                                 : std::to_string(-left) + " days ago";
  return "signing in with the SOAP login, which Salesforce retires in its Summer '27 release (2027-06-01, " + when +
         "): move to SALESFORCE_AUTH=client_credentials or jwt before then (README, \"Signing in to Salesforce\")";
}

}  // namespace pw::app
