// The process-wide log: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, whole, never interleaved. When standard error
// is systemd's journal (JOURNAL_STREAM names it), a line is "<N>message\n" instead: the priority
// its call gave, never read from its text, and no time of its own (support/log_text.hpp).
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

#include "support/log_priority.hpp"

namespace pw::log {

namespace detail {
inline void appendPart(std::string& out, std::string_view s) { out.append(s); }
inline void appendPart(std::string& out, const char* s) { out.append(s); }
inline void appendPart(std::string& out, char c) { out.push_back(c); }
inline void appendPart(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral I>
requires(!std::same_as<I, char> && !std::same_as<I, bool>) void appendPart(std::string& out, I n) {
  out.append(std::to_string(n));
}
void formatInto(std::string& out, std::string_view format, const std::string* args, std::size_t count);

// The parts joined by single spaces, then a line feed.
template <class... Parts>
std::string joined(const Parts&... parts) {
  std::string line;
  bool first = true;
  ((line.append(first ? "" : " "), first = false, appendPart(line, parts)), ...);
  line.push_back('\n');
  return line;
}

// Each %v, %s or %d takes the next argument as plain text, "%%" is a percent sign.
template <class... Args>
std::string formatted(std::string_view format, const Args&... args) {
  std::string texts[sizeof...(Args) + 1];
  std::size_t i = 0;
  ((appendPart(texts[i++], args)), ...);
  std::string line;
  formatInto(line, format, texts, sizeof...(Args));
  return line;
}
}  // namespace detail

// Writes one line at `priority`: the message, with a line feed added unless it already ends
// with one, and every secret registered with AddSecret or AddSessionSecret
// (support/redactor.hpp) replaced.
void Output(Priority priority, std::string_view message);
inline void Output(std::string_view message) { Output(Priority::Info, message); }

// The log calls: the parts joined by single spaces, then a line feed. Println is for what goes
// as it should; Warn for what the operator should look at (a setting about to stop working, a
// file ignored); Error for every failure, whether the service goes on or not.
template <class... Parts>
void Println(const Parts&... parts) {
  Output(Priority::Info, detail::joined(parts...));
}
template <class... Parts>
void Warn(const Parts&... parts) {
  Output(Priority::Warning, detail::joined(parts...));
}
template <class... Parts>
void Error(const Parts&... parts) {
  Output(Priority::Error, detail::joined(parts...));
}

// The formatted log calls: each %v, %s or %d takes the next argument as plain text, "%%" is a
// percent sign; a line feed is added unless the text ends with one.
template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  Output(Priority::Info, detail::formatted(format, args...));
}
template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  Output(Priority::Error, detail::formatted(format, args...));
}

// Writes the line like Println, at critical priority, and ends the process with exit status 1.
[[noreturn]] void FatalLine(std::string_view message);

template <class... Parts>
[[noreturn]] void Fatal(const Parts&... parts) {
  std::string line = detail::joined(parts...);
  line.pop_back();
  FatalLine(line);
}

// Text that is not a log line but goes where the log goes (an error of the start, before any
// line): written as it is, without the time, and on the journal with the priority in front of
// each of its lines.
void Unstamped(Priority priority, std::string_view text);

// Tests capture the log through a sink that receives each whole line, prefix included, with
// the priority it was written at. An empty function restores standard error. Gives back the
// sink it replaced, for the capture to put back when it ends.
using Sink = std::function<void(Priority, std::string_view)>;
Sink SetSinkForTesting(Sink sink);
// A sink that takes the lines alone.
Sink SetSinkForTesting(std::function<void(std::string_view)> lines);

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string Prefix();

}  // namespace pw::log
