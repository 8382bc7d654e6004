// Text from outside (a visitor's request, a peer's reply) made safe for one log line:
// nobody can forge a line of their own or send terminal codes to whoever reads the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pw::log {

// Text a visitor controls (the account id of a path, a header): every control character,
// line feed and tab included, is written as an escape (\n, \r, \t, \xHH, \u00HH for the
// C1 controls).
std::string Escaped(std::string_view text);

// The longest excerpt of a peer's reply that a log line carries.
inline constexpr std::size_t kReplyExcerptLimit = 2000;

// A peer's reply for a log line: the process's secrets scrubbed (support/redactor.hpp), then
// cut to at most `limit` bytes (the cut is said, with the reply's full length), control
// characters other than line feed and tab escaped.
std::string ReplyExcerpt(std::string_view reply, std::size_t limit = kReplyExcerptLimit);

// Replaces every occurrence of `secret` in `text` by `replacement` (nothing for an empty secret).
void Redact(std::string& text, std::string_view secret, std::string_view replacement = "[redacted]");

}  // namespace pw::log
