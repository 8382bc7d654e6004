// When the outbox tries a notice again: 30 s after the first failure, then twice as long each
// time up to 30 minutes, later when Teams asks for it with Retry-After, never past a day.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace pw::teams {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

struct RetrySchedule {
  std::chrono::milliseconds first{std::chrono::seconds(30)};
  std::chrono::milliseconds longest{std::chrono::minutes(30)};
  // A notice still not delivered this long after it was queued is given up.
  std::chrono::milliseconds giveUpAfter{std::chrono::hours(24)};
};

// The wait after `tries` failed tries (1 or more): `first`, doubled for each further try, at
// most `longest`.
std::chrono::milliseconds BackoffAfter(unsigned tries, const RetrySchedule& schedule);

// The longest wait that a Retry-After value can ask for: more is read as this much. The day's
// limit comes long before it.
inline constexpr std::chrono::milliseconds kLongestRetryAfter{std::chrono::hours(366 * 24)};

// The time before which a Retry-After value forbids the next try: a count of seconds or an
// HTTP date, at most kLongestRetryAfter from `now`. None for a value that is neither.
std::optional<SystemTime> RetryAfterTime(std::string_view value, SystemTime now);

// The time of the next try after `tries` failed ones, the latest of `now` plus the backoff
// (which stops at the day's limit) and `retryAfter`. A time past the limit means that no
// further try is allowed: the notice is given up when the limit comes.
SystemTime NextTry(unsigned tries, SystemTime now, SystemTime firstQueued, std::optional<SystemTime> retryAfter,
                   const RetrySchedule& schedule);

}  // namespace pw::teams
