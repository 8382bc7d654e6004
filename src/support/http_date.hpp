// HTTP dates (RFC 9110): the three forms a recipient must accept, read as seconds since the epoch,
// and the one form a sender writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pw {

// Accepts "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and
// asctime's "Sun Nov  6 08:49:37 1994"; names in any case, the weekday not checked against the
// date, spaces around the date ignored. None for anything else.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// `seconds` since the epoch as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::int64_t seconds);

}  // namespace pw
