#include "support/http_date.hpp"

#include <gtest/gtest.h>

namespace pw {
namespace {

TEST(http_date, reads_the_three_forms_and_nothing_else) {
  const std::int64_t sample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", sample},
      {"  sun, 06 nov 1994 08:49:37 gmt ", sample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", sample},
      {"Sun Nov  6 08:49:37 1994", sample},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.text), c.seconds) << c.text;
}

TEST(http_date, writes_the_preferred_form) {
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT");
  EXPECT_EQ(ParseHttpDate(FormatHttpDate(1699260577)), 1699260577);
}

}  // namespace
}  // namespace pw
