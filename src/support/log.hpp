// The process-wide log: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, whole, never interleaved. When standard error
// is systemd's journal (JOURNAL_STREAM names it), a line is "<N>message\n" instead: the journal's
// priority and no time of its own (support/log_text.hpp).
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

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
}  // namespace detail

// Writes one line: the message, with a line feed added unless it already ends with one, and
// every secret registered with AddSecret or AddSessionSecret (support/redactor.hpp) replaced.
void Output(std::string_view message);

// The log call: the parts joined by single spaces, then a line feed.
template <class... Parts>
void Println(const Parts&... parts) {
  std::string line;
  bool first = true;
  ((line.append(first ? "" : " "), first = false, detail::appendPart(line, parts)), ...);
  line.push_back('\n');
  Output(line);
}

// The formatted log call: each %v, %s or %d takes the next argument as plain text,
// "%%" is a percent sign; a line feed is added unless the text ends with one.
template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  std::string texts[sizeof...(Args) + 1];
  std::size_t i = 0;
  ((detail::appendPart(texts[i++], args)), ...);
  std::string line;
  detail::formatInto(line, format, texts, sizeof...(Args));
  Output(line);
}

// Writes the line like Println and ends the process with exit status 1.
[[noreturn]] void FatalLine(std::string_view message);

template <class... Parts>
[[noreturn]] void Fatal(const Parts&... parts) {
  std::string line;
  bool first = true;
  ((line.append(first ? "" : " "), first = false, detail::appendPart(line, parts)), ...);
  FatalLine(line);
}

// Tests capture the log through a sink that receives each whole line,
// prefix included. An empty function restores standard error. Gives back the sink it replaced,
// for the capture to put back when it ends.
std::function<void(std::string_view)> SetSinkForTesting(std::function<void(std::string_view)> sink);

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string Prefix();

}  // namespace pw::log
