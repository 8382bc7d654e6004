#include "teams/retry_schedule.hpp"

#include <algorithm>

#include "support/ascii.hpp"
#include "support/http_date.hpp"

namespace pw::teams {

std::chrono::milliseconds BackoffAfter(unsigned tries, const RetrySchedule& schedule) {
  std::chrono::milliseconds wait = schedule.first;
  for (unsigned i = 1; i < tries && wait < schedule.longest; ++i) wait *= 2;
  return std::min(wait, schedule.longest);
}

std::optional<SystemTime> RetryAfterTime(std::string_view value, SystemTime now) {
  value = ascii::TrimBlanks(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    constexpr long long kLongest = std::chrono::duration_cast<std::chrono::seconds>(kLongestRetryAfter).count();
    long long seconds = 0;
    for (char c : value) {
      seconds = std::min(kLongest, seconds * 10 + (c - '0'));
    }
    return now + std::chrono::seconds(seconds);
  }
  if (auto date = ParseHttpDate(value)) {
    return std::min(SystemTime(std::chrono::seconds(*date)), now + kLongestRetryAfter);
  }
  return std::nullopt;
}

SystemTime NextTry(unsigned tries, SystemTime now, SystemTime firstQueued, std::optional<SystemTime> retryAfter,
                   const RetrySchedule& schedule) {
  SystemTime limit = firstQueued + schedule.giveUpAfter;
  SystemTime next = std::min(now + BackoffAfter(tries, schedule), std::max(limit, now));
  if (retryAfter && *retryAfter > next) next = *retryAfter;
  return next;
}

}  // namespace pw::teams
