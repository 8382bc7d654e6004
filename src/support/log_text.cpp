#include "support/log_text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "support/redactor.hpp"

namespace pw::log {
namespace {

void appendHex(std::string& out, const char* prefix, unsigned char byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%s%02x", prefix, byte);
  out += buf;
}

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::size_t cutPoint(std::string_view text, std::size_t limit) {
  std::size_t end = limit;
  std::size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
    --end;
    ++back;
  }
  return back == 3 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80 ? limit : end;
}

}  // namespace

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      appendHex(out, "\\x", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: terminals take some of them (U+009B) as the start of a control sequence.
      appendHex(out, "\\u00", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ReplyExcerpt(std::string_view reply, std::size_t limit) {
  // Secrets go before the cut, which could otherwise leave the start of one.
  std::string scrubbed(reply);
  Scrub(scrubbed);
  if (scrubbed.size() <= limit) return Escaped(scrubbed);
  std::string out = Escaped(std::string_view(scrubbed).substr(0, cutPoint(scrubbed, limit)));
  out += " [cut: " + std::to_string(reply.size()) + " bytes in all]";
  return out;
}

std::optional<StreamIdentity> ParseJournalStream(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;  // no sign, no blank
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  auto device = number(text.substr(0, colon));
  auto inode = number(text.substr(colon + 1));
  if (!device || !inode) return std::nullopt;
  return StreamIdentity{*device, *inode};
}

bool IsJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  auto named = ParseJournalStream(journalStream);
  struct stat held {};
  if (!named || ::fstat(fd, &held) != 0) return false;
  return static_cast<std::uint64_t>(held.st_dev) == named->device &&
         static_cast<std::uint64_t>(held.st_ino) == named->inode;
}

std::string_view JournalPriority(Priority priority) {
  switch (priority) {
    case Priority::Critical: return "<2>";
    case Priority::Error: return "<3>";
    case Priority::Warning: return "<4>";
    case Priority::Info: break;
  }
  return "<6>";
}

std::string ForJournal(std::string_view text, Priority level) {
  std::string_view priority = JournalPriority(level);
  std::string out;
  out.reserve(text.size() + priority.size() + 1);
  for (;;) {
    auto end = text.find('\n');
    out.append(priority).append(text.substr(0, end)).push_back('\n');
    if (end == std::string_view::npos || end + 1 == text.size()) return out;
    text.remove_prefix(end + 1);
  }
}

std::string SecondsText(std::chrono::milliseconds wait, SecondsStyle style) {
  long long ms = std::max<long long>(wait.count(), 0);
  if (style == SecondsStyle::OneDecimal) {
    long long tenths = (ms + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  }
  std::string text = std::to_string(ms / 1000);
  if (long long rest = ms % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    text += "." + fraction.substr(0, fraction.find_last_not_of('0') + 1);
  }
  return text;
}

}  // namespace pw::log
