/*
 * Checks the text form in which a notice is kept on disk, and the limits on the times read back
 * from it. EncodeSpoolFile writes header lines, an empty line and the raw body, and ParseSpoolFile
 * reads them back or names the first thing wrong. CheckSpoolTimes is a separate step after
 * parsing, because it also needs the current time and the retry schedule. The tests start from one
 * sample notice and change only what they are about.
 */
#include "teams/spool_file.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pw::teams {
namespace {

PendingNotice sample() {
  PendingNotice notice;
  notice.format = NoticeFormat::Workflows;
  notice.accountID = "0015g00000MbVqAAAV";
  notice.choice = "Mardi \xC3\xA0 partir de 04:00";
  // The 123 ms show that times are kept to the millisecond and not cut to whole seconds.
  notice.queuedAt = SystemTime(std::chrono::milliseconds(1765800000123));
  notice.tries = 3;
  notice.nextTry = SystemTime(std::chrono::milliseconds(1765800120123));
  notice.lastFailure = "HTTP 503";
  // The length is explicit because the body contains a zero byte, at which a plain C string would
  // end. The body also has an empty line of its own, so only the first one in the file may end the
  // header, and its last byte is not valid UTF-8.
  notice.body = std::string("{\"a\":\"\\n\"}\n\nraw\0bytes\xFF", 22);
  return notice;
}

TEST(spool_file, keeps_every_field_and_the_body_byte_for_byte) {
  PendingNotice notice = sample();
  auto parsed = ParseSpoolFile(EncodeSpoolFile(notice));
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->format, notice.format);
  EXPECT_EQ(parsed->accountID, notice.accountID);
  EXPECT_EQ(parsed->choice, notice.choice);
  EXPECT_EQ(parsed->queuedAt, notice.queuedAt);
  EXPECT_EQ(parsed->tries, notice.tries);
  EXPECT_EQ(parsed->nextTry, notice.nextTry);
  EXPECT_EQ(parsed->lastFailure, notice.lastFailure);
  EXPECT_EQ(parsed->body, notice.body);
}

TEST(spool_file, a_line_break_in_a_value_cannot_break_the_file) {
  PendingNotice notice = sample();
  // Written as it is, this value would add a second body-length line to the header.
  notice.lastFailure = "first\nbody-length 0\r\n";
  auto parsed = ParseSpoolFile(EncodeSpoolFile(notice));
  ASSERT_TRUE(parsed) << parsed.error().text;
  // Each CR or LF turns into one space, hence the two spaces at the end.
  EXPECT_EQ(parsed->lastFailure, "first body-length 0  ");
  EXPECT_EQ(parsed->body, notice.body);
}

TEST(spool_file, damaged_files_are_refused_with_the_reason) {
  const std::string good = EncodeSpoolFile(sample());
  // Changes the first occurrence only. The text must exist in the sample: otherwise find gives
  // npos and replace throws, so a case cannot quietly test an unchanged file.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Line numbers in the messages start at 1 with the version line. The body's length has to match
  // exactly, one byte less or more being refused, and zero tries are invalid because a notice is
  // queued after a failed one.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "no empty line before the body"},
      {good.substr(0, good.find("\n\n")), "no empty line before the body"},
      {good.substr(0, good.size() - 1), "the body has 21 bytes, not 22"},
      {good + "x", "the body has 23 bytes, not 22"},
      {replaced("patchwindow teams notice 1", "patchwindow teams notice 2"),
       "line 1 is not \"patchwindow teams notice 1\""},
      {replaced("format workflows", "format card"), "line 2 (format) is invalid"},
      {replaced("tries 3", "tries 0"), "line 6 (tries) is invalid"},
      {replaced("tries 3", "tries three"), "line 6 (tries) is invalid"},
      {replaced("next-try-at-ms 1765800120123", "next-try-at-ms 17658001x"), "line 7 (next-try-at-ms) is invalid"},
      {replaced("account 0015g00000MbVqAAAV\n", ""), "a required line is missing"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseSpoolFile(c.text);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

TEST(spool_file, times_that_no_outbox_can_have_written_are_refused) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  const RetrySchedule schedule;
  const SystemTime now = sample().queuedAt + hours(1);
  // A queueing time may lie ahead of the clock by up to giveUpAfter: this value passes, and 1 ms
  // more is refused.
  const SystemTime latestQueued = now + schedule.giveUpAfter;
  // The last try comes at the limit at the latest, and a Retry-After is read as a year at most, so
  // no next try can lie beyond the sum of both.
  const SystemTime farthest = sample().queuedAt + schedule.giveUpAfter + kLongestRetryAfter;
  // With the largest value the check must still refuse, so its arithmetic must not wrap around.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t queuedAt, nextTry;  // ms since the epoch
    const char* error;               // none when null
  } cases[] = {
      {sample().queuedAt.time_since_epoch().count(), sample().nextTry.time_since_epoch().count(), nullptr},
      {0, 0, nullptr},  // long given up: it goes to failed/ by the schedule, not as impossible
      {sample().queuedAt.time_since_epoch().count(), farthest.time_since_epoch().count(), nullptr},
      {latestQueued.time_since_epoch().count(), latestQueued.time_since_epoch().count(), nullptr},
      {-1, sample().nextTry.time_since_epoch().count(), "queued-at-ms is out of range"},
      {latestQueued.time_since_epoch().count() + 1, latestQueued.time_since_epoch().count() + 1,
       "queued-at-ms is out of range"},
      {kMax, kMax, "queued-at-ms is out of range"},
      {sample().queuedAt.time_since_epoch().count(), -1, "next-try-at-ms is out of range"},
      {sample().queuedAt.time_since_epoch().count(), farthest.time_since_epoch().count() + 1,
       "next-try-at-ms is out of range"},
      {sample().queuedAt.time_since_epoch().count(), kMax, "next-try-at-ms is out of range"},
  };
  for (const auto& c : cases) {
    PendingNotice notice = sample();
    notice.queuedAt = SystemTime(milliseconds(c.queuedAt));
    notice.nextTry = SystemTime(milliseconds(c.nextTry));
    // Through the file, as the outbox reads it.
    auto parsed = ParseSpoolFile(EncodeSpoolFile(notice));
    // Even negative and huge times parse: the range is judged only by CheckSpoolTimes.
    ASSERT_TRUE(parsed) << parsed.error().text;
    auto checked = CheckSpoolTimes(*parsed, now, schedule);
    // The trace names the case in the failures reported after this line, up to the end of the
    // pass.
    SCOPED_TRACE(std::to_string(c.queuedAt) + " " + std::to_string(c.nextTry));
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error().text;
    }
  }
}

}  // namespace
}  // namespace pw::teams
