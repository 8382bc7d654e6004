/*
 * Turns a pending notice into the text of its spool file and back. EncodeSpoolFile flattens each
 * head value to one line, so the first empty line is the end of the head; ParseSpoolFile splits
 * there and takes the rest as the body. Parsing checks the form alone, while CheckSpoolTimes needs
 * a clock and a schedule to judge the times of a parsed notice. The notice's name is neither
 * written nor set here.
 */
#include "teams/spool_file.hpp"

#include <optional>

#include "support/ascii.hpp"

namespace pw::teams {
namespace {

constexpr std::string_view kMagic = "patchwindow teams notice 1";

// Keys and values are single lines: a line break inside a value would end it early.
std::string oneLine(std::string_view value) {
  std::string text(value);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

void put(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  // Written before an empty value too, so a head line is never empty and cannot be taken for the
  // end of the head.
  out.push_back(' ');
  out.append(oneLine(value));
  out.push_back('\n');
}

std::optional<std::int64_t> number(std::string_view text) { return ascii::ParseNumber<std::int64_t>(text); }

}  // namespace

std::string EncodeSpoolFile(const PendingNotice& notice) {
  std::string out;
  out.append(kMagic);
  out.push_back('\n');
  put(out, "format", notice.format == NoticeFormat::Workflows ? "workflows" : "connector");
  put(out, "account", notice.accountID);
  put(out, "choice", notice.choice);
  put(out, "queued-at-ms", std::to_string(notice.queuedAt.time_since_epoch().count()));
  put(out, "tries", std::to_string(notice.tries));
  put(out, "next-try-at-ms", std::to_string(notice.nextTry.time_since_epoch().count()));
  put(out, "last-failure", notice.lastFailure);
  put(out, "body-length", std::to_string(notice.body.size()));
  out.push_back('\n');
  out.append(notice.body);
  return out;
}

Result<PendingNotice> ParseSpoolFile(std::string_view contents) {
  std::size_t headEnd = contents.find("\n\n");
  if (headEnd == std::string_view::npos) return Error{"no empty line before the body"};
  // Keeps the last line's own line break, so each `find` below succeeds and `end + 1` stays within
  // `head`.
  std::string_view head = contents.substr(0, headEnd + 1);
  PendingNotice notice;
  notice.body = std::string(contents.substr(headEnd + 2));
  std::optional<std::int64_t> queuedAt, nextTry, tries, length;
  bool format = false, account = false, choice = false;
  bool first = true;
  // Keys may come in any order, and a repeated key overwrites the value read before it.
  for (std::size_t lineNumber = 1; !head.empty(); ++lineNumber) {
    std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 1);
    if (first) {
      if (line != kMagic) return Error{"line 1 is not \"" + std::string(kMagic) + "\""};
      first = false;
      continue;
    }
    std::size_t space = line.find(' ');
    std::string_view key = line.substr(0, space);
    std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    auto bad = [&] { return Error{"line " + std::to_string(lineNumber) + " (" + std::string(key) + ") is invalid"}; };
    if (key == "format") {
      if (value != "connector" && value != "workflows") return bad();
      notice.format = value == "workflows" ? NoticeFormat::Workflows : NoticeFormat::Connector;
      format = true;
    } else if (key == "account") {
      notice.accountID = value;
      account = true;
    } else if (key == "choice") {
      notice.choice = value;
      choice = true;
    } else if (key == "queued-at-ms") {
      if (!(queuedAt = number(value))) return bad();
    } else if (key == "tries") {
      // The upper bound also makes the later cast to `unsigned` lossless.
      if (!(tries = number(value)) || *tries < 1 || *tries > 1000000) return bad();
    } else if (key == "next-try-at-ms") {
      if (!(nextTry = number(value))) return bad();
    } else if (key == "last-failure") {
      notice.lastFailure = value;
    } else if (key == "body-length") {
      if (!(length = number(value))) return bad();
    }
    // Unknown keys are left for a later version to read.
  }
  // `last-failure` is not required: without it the notice is read with an empty reason.
  if (!format || !account || !choice || !queuedAt || !tries || !nextTry || !length) {
    return Error{"a required line is missing"};
  }
  // Finds a body that was cut short or has bytes added. A negative length becomes a huge unsigned
  // number here, so it matches no body: -1 turns into 2^64 - 1.
  if (static_cast<std::uint64_t>(*length) != notice.body.size()) {
    return Error{"the body has " + std::to_string(notice.body.size()) + " bytes, not " + std::to_string(*length)};
  }
  notice.queuedAt = SystemTime(std::chrono::milliseconds(*queuedAt));
  notice.nextTry = SystemTime(std::chrono::milliseconds(*nextTry));
  notice.tries = static_cast<unsigned>(*tries);
  return notice;
}

Result<void> CheckSpoolTimes(const PendingNotice& notice, SystemTime now, const RetrySchedule& schedule) {
  const SystemTime epoch{};
  // Each bound is checked before it is used in the next one, so that no sum overflows.
  if (notice.queuedAt < epoch || notice.queuedAt > now + schedule.giveUpAfter) {
    return Error{"queued-at-ms is out of range"};
  }
  // `queuedAt` is known to be in range by now. With a limit of 24 hours, the next try may lie up
  // to 367 days after it.
  if (notice.nextTry < epoch || notice.nextTry > notice.queuedAt + schedule.giveUpAfter + kLongestRetryAfter) {
    return Error{"next-try-at-ms is out of range"};
  }
  return {};
}

}  // namespace pw::teams
