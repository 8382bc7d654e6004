// One pending notice as the outbox keeps it on disk: a few "key value" lines, an empty line,
// then the request body byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "teams/notice_format.hpp"
#include "teams/retry_schedule.hpp"

namespace pw::teams {

struct PendingNotice {
  std::string name;  // the file's name in the spool folder; not stored in the file
  NoticeFormat format = NoticeFormat::Connector;
  // The account and the choice that the notice tells of, for the log lines that must name
  // them when it cannot be delivered.
  std::string accountID;
  std::string choice;
  SystemTime queuedAt;  // when the first try failed; the day's limit counts from here
  unsigned tries = 0;
  SystemTime nextTry;
  std::string lastFailure;
  std::string body;  // the exact bytes of the first try
};

std::string EncodeSpoolFile(const PendingNotice& notice);

// The error text says which line is wrong.
Result<PendingNotice> ParseSpoolFile(std::string_view contents);

// Whether the times of a notice read back from the spool are ones that an outbox on `schedule`
// can have written, seen at `now`: none before 1970, no queue time more than the day's limit
// ahead of `now` (the clock may have been set back, not that far), and no next try later than
// the longest Retry-After past the day's limit. The error text names the wrong time.
Result<void> CheckSpoolTimes(const PendingNotice& notice, SystemTime now, const RetrySchedule& schedule);

}  // namespace pw::teams
