// Text from outside (a visitor's request, a peer's reply) made safe for one log line:
// nobody can forge a line of their own or send terminal codes to whoever reads the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/log_priority.hpp"

namespace pw::log {

// Text from outside, a visitor's (the account id of a path, a header) or a peer's (a reply, a
// fault, a user name): every control character, line feed and tab included, is written as an
// escape (\n, \r, \t, \xHH, \u00HH for the C1 controls), so the text stays on its line.
std::string Escaped(std::string_view text);

// A wait for a log line, in seconds: "2", "1.5", "0.25" (Shortest), or always one decimal,
// "30.0" (OneDecimal); a negative wait is 0.
enum class SecondsStyle { Shortest, OneDecimal };
std::string SecondsText(std::chrono::milliseconds wait, SecondsStyle style = SecondsStyle::Shortest);

// The longest excerpt of a peer's reply that a log line carries.
inline constexpr std::size_t kReplyExcerptLimit = 2000;

// A peer's reply for a log line: the process's secrets scrubbed (support/redactor.hpp), then
// cut to at most `limit` bytes (the cut is said, with the reply's full length), and escaped as
// Escaped escapes: a reply over several lines is one line of the log, and a line feed in it can
// never start a line that looks like the service's own.
std::string ReplyExcerpt(std::string_view reply, std::size_t limit = kReplyExcerptLimit);

// Standard error as systemd's journal. systemd sets JOURNAL_STREAM to "DEVICE:INODE" (decimal) of
// the stream it connects; a process whose standard error is that stream writes to the journal,
// which stamps each line with its own time and reads a priority from a leading "<N>".
struct StreamIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
// The identity JOURNAL_STREAM names; none for any other text.
std::optional<StreamIdentity> ParseJournalStream(std::string_view text);
// Whether `journalStream` (the variable's value, null when unset) names the file open as `fd`.
bool IsJournalStream(const char* journalStream, int fd);
// The journal's mark of a priority: "<2>" (crit), "<3>" (err), "<4>" (warning), "<6>" (info).
std::string_view JournalPriority(Priority priority);
// The text as the journal reads it: no time, each of its lines led by the priority of the whole,
// so that a reply excerpt over several lines stays at the priority of its call.
std::string ForJournal(std::string_view text, Priority priority);

}  // namespace pw::log
