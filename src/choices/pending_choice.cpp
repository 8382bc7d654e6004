#include "choices/pending_choice.hpp"

#include <optional>

#include "support/ascii.hpp"

namespace pw::choices {
namespace {

constexpr std::string_view kMagic = "patchwindow pending choice 1";

void put(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.push_back(' ');
  for (char c : value) out.push_back(c == '\n' || c == '\r' ? ' ' : c);  // a value is one line
  out.push_back('\n');
}

std::int64_t millis(SystemTime t) { return t.time_since_epoch().count(); }

}  // namespace

std::string EncodeChoiceFile(const PendingChoice& pending) {
  std::string out(kMagic);
  out.push_back('\n');
  put(out, "account", pending.accountID);
  put(out, "name", pending.accountName);
  put(out, "choice", pending.choice);
  put(out, "previous", pending.previous);
  put(out, "chosen-at-ms", std::to_string(millis(pending.chosenAt)));
  put(out, "tries", std::to_string(pending.tries));
  put(out, "next-try-at-ms", std::to_string(millis(pending.nextTry)));
  put(out, "last-failure", pending.lastFailure);
  return out;
}

Result<PendingChoice> ParseChoiceFile(std::string_view contents) {
  PendingChoice pending;
  std::optional<std::int64_t> chosenAt, nextTry, tries;
  bool account = false, choice = false;
  std::size_t lineNumber = 0;
  while (!contents.empty()) {
    ++lineNumber;
    std::size_t end = contents.find('\n');
    if (end == std::string_view::npos) return Error{"line " + std::to_string(lineNumber) + " has no line end"};
    std::string_view line = contents.substr(0, end);
    contents.remove_prefix(end + 1);
    if (lineNumber == 1) {
      if (line != kMagic) return Error{"line 1 is not \"" + std::string(kMagic) + "\""};
      continue;
    }
    std::size_t space = line.find(' ');
    std::string_view key = line.substr(0, space);
    std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    auto bad = [&] { return Error{"line " + std::to_string(lineNumber) + " (" + std::string(key) + ") is invalid"}; };
    auto number = [](std::string_view text) { return ascii::ParseNumber<std::int64_t>(text); };
    if (key == "account") {
      if (value.empty()) return bad();
      pending.accountID = value;
      account = true;
    } else if (key == "name") {
      pending.accountName = value;
    } else if (key == "choice") {
      if (value.empty()) return bad();
      pending.choice = value;
      choice = true;
    } else if (key == "previous") {
      pending.previous = value;
    } else if (key == "chosen-at-ms") {
      if (!(chosenAt = number(value))) return bad();
    } else if (key == "tries") {
      if (!(tries = number(value)) || *tries < 0 || *tries > 1000000) return bad();
    } else if (key == "next-try-at-ms") {
      if (!(nextTry = number(value))) return bad();
    } else if (key == "last-failure") {
      pending.lastFailure = value;
    }
    // Unknown keys are left for a later version to read.
  }
  if (lineNumber == 0) return Error{"the file is empty"};
  if (!account || !choice || !chosenAt || !tries || !nextTry) return Error{"a required line is missing"};
  pending.chosenAt = SystemTime(std::chrono::milliseconds(*chosenAt));
  pending.nextTry = SystemTime(std::chrono::milliseconds(*nextTry));
  pending.tries = static_cast<unsigned>(*tries);
  return pending;
}

Result<void> CheckChoiceTimes(const PendingChoice& pending, SystemTime now, std::chrono::milliseconds giveUpAfter) {
  const SystemTime epoch{};
  // Each bound is checked before the next one uses it, so that no sum overflows.
  if (pending.chosenAt < epoch || pending.chosenAt > now + giveUpAfter) return Error{"chosen-at-ms is out of range"};
  if (pending.nextTry < epoch || pending.nextTry > pending.chosenAt + giveUpAfter) {
    return Error{"next-try-at-ms is out of range"};
  }
  return {};
}

}  // namespace pw::choices
