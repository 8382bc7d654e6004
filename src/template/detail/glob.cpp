/*
 * Finds template files by pattern and reads them. A pattern is split at its last '/': the front
 * names one directory literally, and the rest is checked for syntax and then matched against each
 * entry. Matching is done byte by byte with a single point to return to, so it needs neither
 * recursion nor extra memory. Reading uses the system calls directly, which gives error texts the
 * exact system reason.
 */
#include "template/detail/glob.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "support/ascii.hpp"

namespace pw::tmpl::detail {
namespace {

// Matches a [...] class at pattern[i] (just after the '['); advances i past the ']'.
// Returns nothing when the class is not closed.
std::optional<bool> matchClass(std::string_view pattern, std::size_t& i, char c) {
  bool negated = i < pattern.size() && pattern[i] == '^';
  if (negated) ++i;
  bool matched = false;
  bool first = true;
  // A ']' in first place, also after '^', is an ordinary member: "[]a]" matches ']' or 'a'.
  while (i < pattern.size() && (pattern[i] != ']' || first)) {
    first = false;
    char lo = pattern[i];
    if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
    ++i;
    char hi = lo;
    // A '-' just before the closing ']' is literal, so "[a-]" matches 'a' or '-'.
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      hi = pattern[i + 1];
      // The extra step over the backslash lets the common i += 2 land just past the quoted byte.
      if (hi == '\\' && i + 2 < pattern.size()) hi = pattern[++i + 1];
      i += 2;
    }
    auto u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(lo) <= u && u <= static_cast<unsigned char>(hi)) matched = true;
  }
  // The pattern ran out before a ']'. This must be tested before the match result, which means
  // nothing for an unclosed class.
  if (i >= pattern.size()) return std::nullopt;
  ++i;  // the ']'
  return matched != negated;
}

// Accepts a pattern when every class is closed and no lone backslash ends it. The 'a' is an
// arbitrary probe, as only the closing of the class matters.
bool validPattern(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i >= pattern.size()) return false;
    } else if (pattern[i] == '[') {
      std::size_t k = i + 1;
      if (!matchClass(pattern, k, 'a')) return false;
      i = k - 1;
    }
  }
  return true;
}

std::string systemReason(int error) {
  std::string reason = std::strerror(error);
  // The system says "Permission denied"; our messages say "permission denied".
  if (!reason.empty()) reason[0] = ascii::ToLower(reason[0]);
  return reason;
}

}  // namespace

// On a mismatch it returns to the latest '*' and lets that star take one more byte. "*ab" on "aab"
// fails at the second 'a', restarts with the star holding one 'a', and then matches. Neither '/'
// nor a leading dot is special, and '?' stands for one byte, not one character.
bool GlobMatch(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t starP = std::string_view::npos;
  std::size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        // The star starts out matching nothing. Remembering just the latest one is enough, since a
        // longer match for an earlier star could not help.
        starP = ++p;
        starN = n;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++n;
        continue;
      }
      if (pc == '[') {
        std::size_t k = p + 1;
        std::optional<bool> m = matchClass(pattern, k, name[n]);
        if (!m) return false;
        if (*m) {
          p = k;
          ++n;
          continue;
        }
      } else {
        if (pc == '\\' && p + 1 < pattern.size()) pc = pattern[++p];
        if (pc == name[n]) {
          ++p;
          ++n;
          continue;
        }
      }
    }
    if (starP == std::string_view::npos) return false;
    p = starP;
    n = ++starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<std::vector<std::string>> MatchingFiles(std::string_view pattern) {
  std::size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(pattern.substr(0, slash));
  std::string_view namePattern = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  // Checked before the directory is opened, so a bad pattern is an error even when it would have
  // matched nothing.
  if (!validPattern(namePattern)) return Error{"syntax error in pattern"};

  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::path where = dir.empty() ? "." : (slash == 0 ? "/" : dir);
  // The error_code forms keep directory failures from throwing; a failure ends the loop with the
  // names found so far.
  for (std::filesystem::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
    // Every matching entry is a template file: one that cannot be read (a folder named
    // "x.html", say) stops the start like any other unreadable file.
    std::string name = it->path().filename().string();
    if (GlobMatch(namePattern, name)) names.push_back(std::move(name));
  }
  // Directory order is unspecified, so sorting is what makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name = (slash == std::string_view::npos ? "" : dir + "/") + name;
  return names;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"open " + path + ": " + systemReason(errno)};
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // On Linux a folder can be opened for reading and fails only here, with "is a directory".
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int error = errno;
      ::close(fd);
      return Error{"read " + path + ": " + systemReason(error)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace pw::tmpl::detail
