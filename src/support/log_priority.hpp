// The priorities a log line is written at, which the journal reads from the line
// (support/log.hpp, support/log_text.hpp).
#pragma once

namespace pw::log {

// syslog's levels, as the journal takes them. The text of a line is the same at every priority:
// "[ERROR]" or "[WARN]" in it is for the reader, and the call says what the line is.
enum class Priority { Critical = 2, Error = 3, Warning = 4, Info = 6 };

}  // namespace pw::log
