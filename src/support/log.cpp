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

Sink& sink() {
  static Sink s;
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

void writeLine(Priority priority, std::string_view message, bool stamped) {
  std::string text(message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  Scrub(text);  // no secret of the process reaches the log, whatever a peer echoed
  // The journal stamps each line itself and takes its priority from it. A capture sees the
  // lines as standard error shows them anywhere else.
  const bool journal = stderrIsJournal();
  std::string line = journal ? ForJournal(text, priority) : stamped ? Prefix() + text : text;
  // One write per line under one lock: concurrent lines never interleave.
  std::lock_guard lock(lineMutex());
  if (sink()) {
    sink()(priority, Prefix() + text);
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

void Output(Priority priority, std::string_view message) { writeLine(priority, message, true); }

void Unstamped(Priority priority, std::string_view text) { writeLine(priority, text, false); }

void FatalLine(std::string_view message) {
  writeLine(Priority::Critical, message, true);
  std::lock_guard lock(lineMutex());  // no other line may start after the fatal one
  std::_Exit(1);
}

Sink SetSinkForTesting(Sink s) {
  std::lock_guard lock(lineMutex());
  return std::exchange(sink(), std::move(s));
}

Sink SetSinkForTesting(std::function<void(std::string_view)> lines) {
  if (!lines) return SetSinkForTesting(Sink());
  return SetSinkForTesting(Sink([lines = std::move(lines)](Priority, std::string_view line) { lines(line); }));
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
