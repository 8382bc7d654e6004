#include "teams/retry_schedule.hpp"

#include <gtest/gtest.h>

namespace pw::teams {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr SystemTime kNow{seconds(784111777)};

TEST(retry_schedule, waits_30_s_then_twice_as_long_up_to_30_minutes_and_retry_after_only_delays) {
  const RetrySchedule schedule;
  struct Case {
    unsigned tries;
    const char* retryAfter;  // none when null
    milliseconds wait;
  } cases[] = {
      {1, nullptr, seconds(30)},
      {2, nullptr, seconds(60)},
      {3, nullptr, seconds(120)},
      {4, nullptr, seconds(240)},
      {5, nullptr, seconds(480)},
      {6, nullptr, seconds(960)},
      {7, nullptr, minutes(30)},  // 1920 s capped
      {8, nullptr, minutes(30)},
      {4000000000u, nullptr, minutes(30)},  // no overflow however long it lasts
      // Retry-After never brings a try forward ...
      {1, "5", seconds(30)},
      {6, "0", seconds(960)},
      {1, "Sun, 06 Nov 1994 08:49:40 GMT", seconds(30)},
      {1, "Sun, 06 Nov 1994 08:00:00 GMT", seconds(30)},  // already past
      // ... it only puts it off.
      {1, "120", seconds(120)},
      {7, " 3600 ", hours(1)},
      {1, "Sun, 06 Nov 1994 08:59:37 GMT", minutes(10)},
      {1, "Sunday, 06-Nov-94 08:59:37 GMT", minutes(10)},
      {1, "Sun Nov  6 08:59:37 1994", minutes(10)},
      // Values that are neither seconds nor a date are ignored.
      {1, "-5", seconds(30)},
      {1, "2.5", seconds(30)},
      {1, "soon", seconds(30)},
      {1, "", seconds(30)},
      {1, "Sun, 06 Nov 1994 25:00:00 GMT", seconds(30)},
  };
  for (const auto& c : cases) {
    std::optional<SystemTime> retryAfter;
    if (c.retryAfter) retryAfter = RetryAfterTime(c.retryAfter, kNow);
    EXPECT_EQ(NextTry(c.tries, kNow, kNow, retryAfter, schedule) - kNow, c.wait)
        << c.tries << " tries, Retry-After " << (c.retryAfter ? c.retryAfter : "(none)");
  }
}

TEST(retry_schedule, the_last_try_comes_at_the_days_limit_and_a_longer_retry_after_passes_it) {
  const RetrySchedule schedule;
  const SystemTime queued = kNow - hours(23) - minutes(50);  // the limit is 10 minutes away
  EXPECT_EQ(NextTry(30, kNow, queued, std::nullopt, schedule), kNow + minutes(10));
  EXPECT_EQ(NextTry(30, kNow, queued, RetryAfterTime("300", kNow), schedule), kNow + minutes(10));
  // Teams asks for a wait past the limit: the next try is past it, which means none.
  EXPECT_EQ(NextTry(30, kNow, queued, RetryAfterTime("1200", kNow), schedule), kNow + minutes(20));
  // However far it asks, in seconds or as a date, the wait is read as a year at most.
  EXPECT_EQ(RetryAfterTime("99999999999999999999999", kNow), kNow + kLongestRetryAfter);
  EXPECT_EQ(RetryAfterTime("Fri, 31 Dec 9999 23:59:59 GMT", kNow), kNow + kLongestRetryAfter);
  EXPECT_EQ(RetryAfterTime("Mon, 06 Nov 1995 08:49:37 GMT", kNow), kNow + hours(365 * 24));
}

TEST(retry_schedule, a_shorter_first_wait_keeps_the_doubling_and_the_ceiling) {
  RetrySchedule schedule;
  schedule.first = milliseconds(500);
  EXPECT_EQ(BackoffAfter(1, schedule), milliseconds(500));
  EXPECT_EQ(BackoffAfter(4, schedule), milliseconds(4000));
  EXPECT_EQ(BackoffAfter(40, schedule), minutes(30));
  EXPECT_EQ(NextTry(1, kNow, kNow, RetryAfterTime("5", kNow), schedule), kNow + seconds(5));
}

}  // namespace
}  // namespace pw::teams
