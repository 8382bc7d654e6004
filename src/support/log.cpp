#include "support/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "support/log_text.hpp"
#include "support/redactor.hpp"

namespace pw::log {
namespace {

std::mutex& lineMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken standard error
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Decided once, at the first line: systemd hands the stream over before the process starts.
bool stderrIsJournal() {
  static const bool journal = IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  return journal;
}

void writeLine(std::string_view message, bool fatal) {
  std::string text(message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  Scrub(text);  // no secret of the process reaches the log, whatever a peer echoed
  // The journal stamps each line itself and reads its priority from it. A capture sees the
  // lines as standard error shows them anywhere else.
  const bool journal = stderrIsJournal();
  std::string line = journal ? ForJournal(text, fatal) : Prefix() + text;
  // One write per line under one lock: concurrent lines never interleave.
  std::lock_guard lock(lineMutex());
  if (sink()) {
    sink()(journal ? Prefix() + text : line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

}  // namespace

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void Output(std::string_view message) { writeLine(message, false); }

void FatalLine(std::string_view message) {
  writeLine(message, true);
  std::lock_guard lock(lineMutex());  // no other line may start after the fatal one
  std::_Exit(1);
}

std::function<void(std::string_view)> SetSinkForTesting(std::function<void(std::string_view)> s) {
  std::lock_guard lock(lineMutex());
  return std::exchange(sink(), std::move(s));
}

namespace detail {
void formatInto(std::string& out, std::string_view format, const std::string* args, std::size_t count) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next < count) {
      out.append(args[next++]);
    } else {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
    }
  }
}
}  // namespace detail

}  // namespace pw::log
