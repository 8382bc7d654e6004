#include "app/soap_retirement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pw::app {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono;

TEST(soap_retirement, the_warning_counts_the_utc_days_left) {
  struct Case {
    sys_seconds now;
    const char* when;
  } cases[] = {
      {sys_days(2026y / January / 1), "(2027-06-01, 516 days from now)"},
      {sys_days(2027y / May / 31) + 23h + 59min, "(2027-06-01, tomorrow)"},
      {sys_days(2027y / June / 1) + 12h, "(2027-06-01, today)"},
      {sys_days(2027y / June / 3), "(2027-06-01, 2 days ago)"},
  };
  for (const Case& c : cases) {
    std::string warning = SoapRetirementWarning(c.now);
    EXPECT_THAT(warning, HasSubstr(c.when));
    EXPECT_THAT(warning, HasSubstr("Summer '27"));
    EXPECT_THAT(warning, HasSubstr("client_credentials or jwt"));
  }
}

}  // namespace
}  // namespace pw::app
