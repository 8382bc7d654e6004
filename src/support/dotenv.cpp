#include "support/dotenv.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace pw::dotenv {
namespace {

constexpr std::string_view kExportWord = "export";
constexpr std::string_view kNextLine = "\u0085";
constexpr std::string_view kNoBreakSpace = "\u00a0";

// Length of the blank that starts at `i`, or 0. U+0085 and U+00A0 count as
// blanks in their UTF-8 form; a line feed never does.
std::size_t blankAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  switch (s[i]) {
    case ' ':
    case '\t':
    case '\v':
    case '\f':
    case '\r': return 1;
    default: break;
  }
  std::string_view rest = s.substr(i);
  if (rest.starts_with(kNextLine) || rest.starts_with(kNoBreakSpace)) return 2;
  return 0;
}

// Whether a blank ends right before `end`.
bool blankBefore(std::string_view s, std::size_t end) {
  if (end >= 1 && blankAt(s, end - 1) == 1) return true;
  return end >= 2 && blankAt(s, end - 2) == 2;
}

std::string_view trimBlanks(std::string_view s) {
  std::size_t n = 0;
  while ((n = blankAt(s, 0)) > 0) s.remove_prefix(n);
  while (!s.empty()) {
    if (blankAt(s, s.size() - 1) == 1) {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && blankAt(s, s.size() - 2) == 2) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  return s;
}

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

bool isReferenceChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string describe(char c) {
  auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte >= 0x7f) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", byte);
    return hex;
  }
  return std::string("'") + c + "'";
}

class Parser {
 public:
  explicit Parser(std::string_view text) {
    // A carriage return right before a line feed is dropped up front, so that
    // every later rule sees one kind of line end.
    text_.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      text_.push_back(text[i]);
    }
  }

  Result<Assignments> Run() {
    for (;;) {
      skipWhiteSpace();
      if (pos_ >= text_.size()) break;
      if (text_[pos_] == '#') {
        std::size_t end = text_.find('\n', pos_);
        pos_ = end == std::string::npos ? text_.size() : end + 1;
        continue;
      }
      if (auto done = statement(); !done) return done.error();
      if (finished_) break;
    }
    return std::move(table_);
  }

 private:
  void skipWhiteSpace() {
    while (pos_ < text_.size()) {
      if (text_[pos_] == '\n') {
        ++pos_;
      } else if (std::size_t n = blankAt(text_, pos_)) {
        pos_ += n;
      } else {
        break;
      }
    }
  }

  void skipBlanks() {
    while (std::size_t n = blankAt(text_, pos_)) pos_ += n;
  }

  Error failure(std::size_t at, const std::string& what) const {
    std::size_t line = 1;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) line += text_[i] == '\n';
    return Error{"line " + std::to_string(line) + ": " + what};
  }

  Result<void> statement() {
    std::string_view rest = std::string_view(text_).substr(pos_);
    if (rest.starts_with(kExportWord) && blankAt(text_, pos_ + kExportWord.size()) > 0) {
      pos_ += kExportWord.size();
      skipBlanks();
    }

    std::size_t nameStart = pos_;
    for (;;) {
      if (pos_ >= text_.size()) {
        // A last statement without separator or line end: nothing to assign.
        finished_ = true;
        return {};
      }
      char c = text_[pos_];
      if (c == '=' || c == ':') break;
      if (isNameChar(c)) {
        ++pos_;
      } else if (std::size_t n = blankAt(text_, pos_)) {
        pos_ += n;
      } else if (c == '\n') {
        return failure(pos_, "the line ends before '=' or ':'");
      } else {
        return failure(pos_, "unexpected character " + describe(c) + " in a name");
      }
    }
    std::string name(trimBlanks(std::string_view(text_).substr(nameStart, pos_ - nameStart)));
    ++pos_;
    skipBlanks();

    std::size_t valueStart = pos_;
    std::string value;
    char open = pos_ < text_.size() ? text_[pos_] : '\0';
    if (open == '\'' || open == '"') {
      auto quoted = quotedValue(open);
      if (!quoted) return quoted.error();
      value = std::move(*quoted);
    } else {
      value = unquotedValue();
    }
    if (value.size() > kMaxValueLength) {
      return failure(valueStart, "the value is longer than " + std::to_string(kMaxValueLength) + " bytes");
    }
    if (!name.empty()) assign(std::move(name), std::move(value));
    return {};
  }

  Result<std::string> quotedValue(char quote) {
    std::size_t open = pos_;
    std::size_t close = open;
    do {
      close = text_.find(quote, close + 1);
      if (close == std::string::npos) {
        return failure(open, std::string("no closing ") + (quote == '"' ? "double" : "single") + " quote");
      }
    } while (text_[close - 1] == '\\');
    std::string_view raw = std::string_view(text_).substr(open + 1, close - open - 1);
    pos_ = close + 1;
    if (quote == '\'') return std::string(raw);
    return expand(unescape(raw));
  }

  std::string unquotedValue() {
    std::size_t end = text_.find_first_of("\n\r", pos_);
    if (end == std::string::npos) end = text_.size();
    std::string_view line = std::string_view(text_).substr(pos_, end - pos_);
    pos_ = end;
    // The comment starts at the last "#" that follows a blank; a "#" first in
    // the value is part of it.
    for (std::size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && blankBefore(line, i)) {
        line = line.substr(0, i);
        break;
      }
    }
    return expand(trimBlanks(line));
  }

  // Backslash escapes of a double-quoted value. "\$" is kept whole so that
  // expansion can tell an escaped dollar from a reference.
  static std::string unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        out.push_back(raw[i]);
        continue;
      }
      char next = raw[++i];
      switch (next) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case '$': out.append("\\$"); break;
        default: out.push_back(next); break;
      }
    }
    return out;
  }

  std::string expand(std::string_view v) const {
    std::string out;
    out.reserve(v.size());
    std::size_t i = 0;
    while (i < v.size()) {
      char c = v[i];
      if (c == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
        out.push_back('$');
        i += 2;
        continue;
      }
      if (c != '$') {
        out.push_back(c);
        ++i;
        continue;
      }
      if (i + 1 < v.size() && v[i + 1] == '(') {
        out.append("$(");
        i += 2;
        continue;
      }
      std::size_t j = i + 1;
      if (j < v.size() && v[j] == '{') ++j;
      std::size_t nameStart = j;
      while (j < v.size() && isReferenceChar(v[j])) ++j;
      if (j == nameStart) {
        out.push_back('$');
        ++i;
        continue;
      }
      std::string_view name = v.substr(nameStart, j - nameStart);
      if (j < v.size() && v[j] == '}') ++j;
      out.append(lookup(name));
      i = j;
      if (out.size() > kMaxValueLength) break;  // refused by the caller; growing on is pointless
    }
    return out;
  }

  std::string_view lookup(std::string_view name) const {
    auto found = index_.find(std::string(name));
    if (found == index_.end()) return {};
    return table_[found->second].second;
  }

  void assign(std::string name, std::string value) {
    auto [at, added] = index_.try_emplace(name, table_.size());
    if (added) {
      table_.emplace_back(std::move(name), std::move(value));
    } else {
      table_[at->second].second = std::move(value);
    }
  }

  std::string text_;
  std::size_t pos_ = 0;
  bool finished_ = false;
  Assignments table_;
  std::unordered_map<std::string, std::size_t> index_;
};

Result<std::string> readWhole(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return Error{"open " + path + ": " + std::strerror(errno)};
  std::string text;
  char buffer[16384];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return Error{"read " + path + ": " + std::strerror(errno)};
  return text;
}

}  // namespace

Result<Assignments> Parse(std::string_view text) { return Parser(text).Run(); }

Result<Assignments> ReadFile(const std::string& path) {
  auto text = readWhole(path);
  if (!text) return text.error();
  auto table = Parse(*text);
  if (!table) return Error{path + ": " + table.error().text};
  return table;
}

Result<void> Load(const std::string& path) {
  auto table = ReadFile(path);
  if (!table) return table.error();
  return FillAbsent(
      *table, [](const std::string& name) { return std::getenv(name.c_str()) != nullptr; },
      [](const std::string& name, const std::string& value) -> Result<void> {
        if (::setenv(name.c_str(), value.c_str(), 0) != 0) return Error{"set " + name + ": " + std::strerror(errno)};
        return {};
      });
}

}  // namespace pw::dotenv
