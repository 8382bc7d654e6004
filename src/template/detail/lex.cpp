/*
 * Splits template source into tokens in one pass from left to right. Run alternates between plain
 * text and actions, and lexInsideAction cuts up what stands between the delimiters until the
 * closing one. A trim marker at the start of an action shortens the text before it, while one at
 * the end is remembered for the text that follows. The list ends with either an Eof token or one
 * Error token, after which nothing more is read. Literals keep their quotes and escapes, and
 * numbers are only roughly checked.
 */
#include "template/detail/lex.hpp"

#include <cstdio>

namespace pw::tmpl::detail {
namespace {

// The scanner also spells out "-}}" and the lengths 2, 3 and 4 in places, so changing a delimiter
// means changing those too.
constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

// The same four bytes separate tokens, are removed by trimming, and must stand next to a trim
// marker.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes of multi-byte UTF-8 sequences count as letters: names in other scripts are fine.
bool isAlphaNumeric(char c) {
  auto u = static_cast<unsigned char>(c);
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || u >= 0x80;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The whole word must match, so "iffy" is an identifier. True and false share one kind and differ
// in the token's text.
Tok keywordOrIdentifier(std::string_view word) {
  struct Entry {
    std::string_view word;
    Tok kind;
  };
  static constexpr Entry kKeywords[] = {
      {"block", Tok::Block},   {"break", Tok::Break}, {"continue", Tok::Continue},
      {"define", Tok::Define}, {"else", Tok::Else},   {"end", Tok::End},
      {"if", Tok::If},         {"range", Tok::Range}, {"template", Tok::Template},
      {"with", Tok::With},     {"true", Tok::Bool},   {"false", Tok::Bool},
      {"nil", Tok::Nil},
  };
  for (const Entry& e : kKeywords) {
    if (e.word == word) return e.kind;
  }
  return Tok::Identifier;
}

// Good for one run, because Run moves the token list out. The lexing methods return false after
// adding an Error token, and Run then stops at once.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}

  std::vector<Token> Run() {
    bool trimNextText = false;
    while (true) {
      std::size_t open = src_.find(kLeftDelim, pos_);
      std::size_t textEnd = open == std::string_view::npos ? src_.size() : open;
      // Looked up before the text is emitted, because the marker shortens the text in front of the
      // action.
      bool trimLeft = open != std::string_view::npos && hasLeftTrimMarker(open + kLeftDelim.size());
      emitText(pos_, textEnd, trimNextText, trimLeft);
      if (open == std::string_view::npos) {
        emit(Tok::Eof, src_.size(), src_.size());
        return std::move(tokens_);
      }
      // The 2 covers the dash and the one space that must follow it, so the LeftDelim token spans
      // "{{- ".
      std::size_t inside = open + kLeftDelim.size() + (trimLeft ? 2 : 0);
      // The comment must follow the delimiter or its trim marker directly, and it produces no
      // tokens at all.
      if (src_.substr(inside).starts_with(kLeftComment)) {
        if (!lexComment(open, inside, trimNextText)) return std::move(tokens_);
        continue;
      }
      emit(Tok::LeftDelim, open, inside);
      pos_ = inside;
      if (!lexInsideAction(open, trimNextText)) return std::move(tokens_);
    }
  }

 private:
  bool hasLeftTrimMarker(std::size_t at) const {
    // The space is required so that "{{-3}}" remains the number -3.
    return at + 1 < src_.size() && src_[at] == '-' && isSpace(src_[at + 1]);
  }

  // Trims the ends asked for and adds a Text token unless nothing is left. Both loops stop where
  // the two ends meet, so text made up of spaces alone simply vanishes.
  void emitText(std::size_t from, std::size_t to, bool trimStart, bool trimEnd) {
    if (trimStart) {
      while (from < to && isSpace(src_[from])) ++from;
    }
    if (trimEnd) {
      while (to > from && isSpace(src_[to - 1])) --to;
    }
    if (from < to) emit(Tok::Text, from, to);
  }

  void emit(Tok kind, std::size_t from, std::size_t to) {
    Token t;
    t.kind = kind;
    // Records whether space stood before the token, then resets it below. ".A .B" and ".A.B" give
    // the same kinds of tokens and differ just in this flag.
    t.spaceBefore = spaceBefore_;
    t.pos = static_cast<std::uint32_t>(from);
    t.text = src_.substr(from, to - from);
    tokens_.push_back(std::move(t));
    spaceBefore_ = false;
  }

  // Returns false in every case, so a caller can report and stop in one statement.
  bool fail(std::size_t at, std::string message) {
    Token t;
    t.kind = Tok::Error;
    t.pos = static_cast<std::uint32_t>(at);
    t.message = std::move(message);
    tokens_.push_back(std::move(t));
    return false;
  }

  // A comment is a whole action: "{{/*" (or "{{- /*") through "*/}}" (or "*/ -}}").
  bool lexComment(std::size_t open, std::size_t inside, bool& trimNextText) {
    std::size_t close = src_.find(kRightComment, inside + kLeftComment.size());
    if (close == std::string_view::npos) return fail(open, "unclosed comment");
    std::size_t after = close + kRightComment.size();
    std::string_view rest = src_.substr(after);
    if (rest.starts_with(kRightDelim)) {
      trimNextText = false;
      pos_ = after + kRightDelim.size();
    } else if (rest.size() >= 4 && isSpace(rest[0]) && rest.substr(1).starts_with("-}}")) {
      trimNextText = true;
      pos_ = after + 4;
    } else {
      return fail(open, "comment ends before closing delimiter");
    }
    return true;
  }

  // Reads one action up to and including its closing delimiter, and tells through trimNextText
  // whether the following text loses its leading space. Parentheses must balance within the
  // action. An action that never closes is reported at its opening, not at the end of the source.
  bool lexInsideAction(std::size_t actionStart, bool& trimNextText) {
    int parenDepth = 0;
    while (true) {
      if (pos_ >= src_.size()) return fail(actionStart, "unclosed action");
      char c = src_[pos_];
      if (isSpace(c)) {
        std::size_t runEnd = pos_;
        while (runEnd < src_.size() && isSpace(src_[runEnd])) ++runEnd;
        // Looks past the entire run of spaces, since "-}}" is a trim marker only after a space. In
        // "3-}}" the dash is instead taken as the start of a number and fails.
        if (src_.substr(runEnd).starts_with("-}}")) {
          if (parenDepth > 0) return fail(pos_, "unclosed left paren");
          emit(Tok::RightDelim, runEnd, runEnd + 3);
          pos_ = runEnd + 3;
          trimNextText = true;
          return true;
        }
        pos_ = runEnd;
        spaceBefore_ = true;
        continue;
      }
      if (src_.substr(pos_).starts_with(kRightDelim)) {
        if (parenDepth > 0) return fail(pos_, "unclosed left paren");
        emit(Tok::RightDelim, pos_, pos_ + 2);
        pos_ += 2;
        trimNextText = false;
        return true;
      }
      std::size_t start = pos_;
      // Within the switch, continue goes on to the next token, while break falls through to the
      // number and word checks below.
      switch (c) {
        case '"':
          if (!lexQuoted(start)) return false;
          continue;
        case '`': {
          // A raw string has no escapes and may span several lines.
          std::size_t close = src_.find('`', start + 1);
          if (close == std::string_view::npos) return fail(start, "unterminated raw quoted string");
          pos_ = close + 1;
          emit(Tok::RawString, start, pos_);
          continue;
        }
        case '\'':
          if (!lexChar(start)) return false;
          continue;
        // A lone '$' is a valid Variable token too.
        case '$':
          ++pos_;
          while (pos_ < src_.size() && isAlphaNumeric(src_[pos_])) ++pos_;
          emit(Tok::Variable, start, pos_);
          continue;
        case '.':
          if (pos_ + 1 < src_.size() && isDigit(src_[pos_ + 1])) break;  // a number such as .5
          ++pos_;
          // The name stops at the next dot, so ".A.B" becomes two Field tokens, ".A" and ".B".
          if (pos_ < src_.size() && isAlphaNumeric(src_[pos_])) {
            while (pos_ < src_.size() && isAlphaNumeric(src_[pos_])) ++pos_;
            emit(Tok::Field, start, pos_);
          } else {
            emit(Tok::Dot, start, pos_);
          }
          continue;
        case '(':
          ++parenDepth;
          ++pos_;
          emit(Tok::LeftParen, start, pos_);
          continue;
        case ')':
          if (parenDepth == 0) return fail(start, "unexpected right paren");
          --parenDepth;
          ++pos_;
          emit(Tok::RightParen, start, pos_);
          continue;
        case '|':
          ++pos_;
          emit(Tok::Pipe, start, pos_);
          continue;
        case ',':
          ++pos_;
          emit(Tok::Comma, start, pos_);
          continue;
        case '=':
          ++pos_;
          emit(Tok::Assign, start, pos_);
          continue;
        case ':':
          if (pos_ + 1 < src_.size() && src_[pos_ + 1] == '=') {
            pos_ += 2;
            emit(Tok::Declare, start, pos_);
            continue;
          }
          return fail(start, "expected :=");
        default: break;
      }
      // There are no arithmetic operators here, so '+' and '-' can only be signs. A '.' gets this
      // far only with a digit behind it.
      if (c == '+' || c == '-' || c == '.' || isDigit(c)) {
        if (!lexNumber(start)) return false;
        continue;
      }
      if (isAlphaNumeric(c)) {
        while (pos_ < src_.size() && isAlphaNumeric(src_[pos_])) ++pos_;
        emit(keywordOrIdentifier(src_.substr(start, pos_ - start)), start, pos_);
        continue;
      }
      char buf[48];
      // Bytes from 0x80 up count as letters and were handled above, so c is a single ASCII byte
      // and the message fits the buffer.
      std::snprintf(buf, sizeof buf, "bad character U+%04X '%c'", static_cast<unsigned>(static_cast<unsigned char>(c)),
                    c);
      return fail(start, buf);
    }
  }

  bool lexQuoted(std::size_t start) {
    std::size_t i = start + 1;
    while (true) {
      if (i >= src_.size() || src_[i] == '\n') return fail(start, "unterminated quoted string");
      if (src_[i] == '\\') {
        // Skips the escaped byte so that \" does not end the string. This may step past the end of
        // the source, which the >= test above catches.
        i += 2;
        continue;
      }
      if (src_[i] == '"') break;
      ++i;
    }
    pos_ = i + 1;
    emit(Tok::String, start, pos_);
    return true;
  }

  // Finds the closing quote but does not count what lies between: 'ab' passes as one Char token.
  bool lexChar(std::size_t start) {
    std::size_t i = start + 1;
    while (true) {
      if (i >= src_.size() || src_[i] == '\n') return fail(start, "unterminated character constant");
      if (src_[i] == '\\') {
        i += 2;
        continue;
      }
      if (src_[i] == '\'') break;
      ++i;
    }
    pos_ = i + 1;
    emit(Tok::Char, start, pos_);
    return true;
  }

  // Takes the longest run that can belong to a number; the parser decides whether it is one.
  bool lexNumber(std::size_t start) {
    std::size_t i = start;
    if (src_[i] == '+' || src_[i] == '-') ++i;
    std::string_view digits = "0123456789_";
    bool hex = false;
    if (i + 1 < src_.size() && src_[i] == '0' && (src_[i + 1] == 'x' || src_[i + 1] == 'X')) {
      hex = true;
      digits = "0123456789abcdefABCDEF_";
      i += 2;
    } else if (i + 1 < src_.size() && src_[i] == '0' &&
               (src_[i + 1] == 'o' || src_[i + 1] == 'O' || src_[i + 1] == 'b' || src_[i + 1] == 'B')) {
      // The decimal digit set stays in use for 0o and 0b, so "0b2" is still taken as one number.
      i += 2;
    }
    // True when a base prefix was consumed, since its leading 0 is a digit. For "-0b1" i is start
    // + 3, above start + 2; for "-5" it is start + 1 and the result is false.
    bool sawDigit = hex || i > start + 1 + (src_[start] == '+' || src_[start] == '-');
    auto takeDigits = [&] {
      while (i < src_.size() && digits.find(src_[i]) != std::string_view::npos) {
        // An underscore belongs to the run but does not count as a digit, so "+_" is malformed.
        sawDigit = sawDigit || src_[i] != '_';
        ++i;
      }
    };
    takeDigits();
    if (i < src_.size() && src_[i] == '.') {
      ++i;
      takeDigits();
    }
    // In hexadecimal 'e' is a digit, so the exponent is marked with 'p'.
    std::string_view exponent = hex ? "pP" : "eE";
    if (i < src_.size() && exponent.find(src_[i]) != std::string_view::npos) {
      ++i;
      if (i < src_.size() && (src_[i] == '+' || src_[i] == '-')) ++i;
      // Exponent digits are decimal even after a hex number; takeDigits holds digits by reference
      // and sees the change.
      digits = "0123456789_";
      takeDigits();
    }
    // A letter, digit or dot right after the number spoils it. The rest of the run is then
    // gathered so that "12ab" and "1.2.3" are quoted whole in the message.
    bool malformed = !sawDigit || (i < src_.size() && (isAlphaNumeric(src_[i]) || src_[i] == '.'));
    if (malformed) {
      while (i < src_.size() && (isAlphaNumeric(src_[i]) || src_[i] == '.')) ++i;
      if (i == start) ++i;
      return fail(start, "bad number syntax: \"" + std::string(src_.substr(start, i - start)) + "\"");
    }
    pos_ = i;
    emit(Tok::Number, start, pos_);
    return true;
  }

  std::string_view src_;
  // The first byte not yet turned into a token. The methods that read a token move it past what
  // they consumed; after a failure it no longer matters.
  std::size_t pos_ = 0;
  bool spaceBefore_ = false;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> Lex(std::string_view source) { return Lexer(source).Run(); }

}  // namespace pw::tmpl::detail
