/*
 * Turns template source text into parse trees, one for the file itself and one for each named
 * definition in it. The text is copied once and lexed in full, and a recursive-descent pass then
 * walks the tokens: lists hold nodes, nodes hold pipelines, pipelines hold commands, and commands
 * hold operands, which may hold pipelines again. Variables are resolved to numbered slots and
 * functions to their handles along the way, so unknown names fail here. The current scope, nesting
 * depth and token index are shared by all the parsing methods. The first error is thrown with a
 * source offset, which ends the parse, and the entry point turns it into a returned error with a
 * line number.
 */
#include "support/template_parse.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "support/template_format.hpp"
#include "support/template_funcs.hpp"
#include "support/template_lex.hpp"

namespace pw::tmpl::detail {
namespace {

// Deeper nesting than this is a mistake, and the parser and executor both recurse on it.
constexpr int kMaxNesting = 100;

// Thrown inside the parser and caught in ParseFile. pos is a byte offset into the source and
// becomes a line number only there.
struct ParseError {
  std::uint32_t pos;
  std::string message;
};

// Appends rune as one to four UTF-8 bytes; surrogates and values past 0x10FFFF become U+FFFD. For
// example 0xE9 takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void appendUtf8(std::string& out, std::uint32_t rune) {
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = 0xFFFD;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one escape sequence starting after the backslash at s[i]; advances i past it.
// Returns false when the sequence is not one the language knows.
bool decodeEscape(std::string_view s, std::size_t& i, char quote, std::string& out) {
  // A lone backslash at the end of the body is malformed. On a false return i may already have
  // moved, so callers must give up rather than resume from it.
  if (i >= s.size()) return false;
  char c = s[i++];
  switch (c) {
    case 'a':
      out.push_back('\a');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'v':
      out.push_back('\v');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '"':
    case '\'':
      // Only the quote that delimits the literal may be escaped, so \' is refused in a string and
      // \" in a character constant.
      if (c != quote) return false;
      out.push_back(c);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      // The digit count is fixed: exactly 2, 4 or 8 hex digits must follow. Eight digits just fill
      // 32 bits, so v cannot overflow.
      std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        int d = hexDigit(s[i + k]);
        if (d < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      i += n;
      if (c == 'x') {
        out.push_back(static_cast<char>(v));
      } else {
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        appendUtf8(out, v);
      }
      return true;
    }
    default:
      // An octal escape is exactly three digits, the first already held in c. \101 goes 1, 8, 65
      // and yields 'A'; \400 would be 256 and is refused because it does not fit a byte.
      if (c >= '0' && c <= '7') {
        if (i + 2 > s.size()) return false;
        std::uint32_t v = static_cast<std::uint32_t>(c - '0');
        for (std::size_t k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + static_cast<std::uint32_t>(d - '0');
        }
        if (v > 255) return false;
        i += 2;
        out.push_back(static_cast<char>(v));
        return true;
      }
      return false;
  }
}

// Strips the delimiters and decodes escapes; the token must still carry both quotes. Backquoted
// text is returned as written, with backslashes kept. Returns nullopt on a bad escape.
std::optional<std::string> unquote(std::string_view token) {
  if (token.front() == '`') return std::string(token.substr(1, token.size() - 2));
  std::string_view body = token.substr(1, token.size() - 2);
  std::string out;
  // An escape never decodes to more bytes than it is written with, so this one reservation is
  // enough.
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] != '\\') {
      out.push_back(body[i++]);
      continue;
    }
    ++i;
    if (!decodeEscape(body, i, '"', out)) return std::nullopt;
  }
  return out;
}

// The code point of a character constant such as 'a', '\n' or 'é'.
std::optional<std::int64_t> charValue(std::string_view token) {
  std::string_view body = token.substr(1, token.size() - 2);
  std::string bytes;
  if (body.empty()) return std::nullopt;
  if (body[0] == '\\') {
    std::size_t i = 1;
    bool unicode = body.size() > 1 && (body[1] == 'u' || body[1] == 'U');
    // Requiring i to reach the end rejects constants with anything after the escape, such as
    // '\nx'.
    if (!decodeEscape(body, i, '\'', bytes) || i != body.size()) return std::nullopt;
    if (!unicode) return static_cast<unsigned char>(bytes[0]);
  } else {
    bytes = std::string(body);
  }
  // The lead byte must announce exactly the n bytes present, which also rejects several characters
  // in one constant: 'ab' has n == 2 but 0x61 is no two-byte lead. For C3 A9 the result is (3 <<
  // 6) | 0x29 = 233.
  auto b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  if (n == 1 && b[0] < 0x80) return b[0];
  if (n == 2 && (b[0] & 0xE0) == 0xC0) return ((b[0] & 0x1F) << 6) | (b[1] & 0x3F);
  if (n == 3 && (b[0] & 0xF0) == 0xE0) return ((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F);
  if (n == 4 && (b[0] & 0xF8) == 0xF0) {
    return ((b[0] & 0x07) << 18) | ((b[1] & 0x3F) << 12) | ((b[2] & 0x3F) << 6) | (b[3] & 0x3F);
  }
  return std::nullopt;
}

// A number literal: integers are int (with 0x, 0o, 0b and leading-0 octal forms), anything
// with a fraction or exponent is float64.
std::optional<Value> numberValue(std::string_view token, std::string& error) {
  // Underscores are dropped before parsing, so 1_000 reads as 1000. Error messages quote the
  // original token instead.
  std::string text;
  for (char c : token) {
    if (c != '_') text.push_back(c);
  }
  bool negative = text[0] == '-';
  std::string_view digits = text;
  // The sign is removed by hand because from_chars takes no leading plus, and no minus for an
  // unsigned type. It is applied again at the end.
  if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
  auto illegal = [&] {
    error = "illegal number syntax: \"" + std::string(token) + "\"";
    return std::nullopt;
  };
  int base = 10;
  std::string_view body = digits;
  if (digits.size() > 1 && digits[0] == '0') {
    switch (digits[1]) {
      case 'x':
      case 'X':
        base = 16;
        body = digits.substr(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        body = digits.substr(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        body = digits.substr(2);
        break;
      default:
        // Base 0 marks a leading zero whose meaning is still open: 017 becomes octal 15, but 0.5
        // must be read as a decimal fraction from digits, not body.
        base = 0;
        body = digits.substr(1);
        break;  // octal, unless it has a fraction
    }
  }
  // In hex, e is an ordinary digit, so only a dot or a p exponent makes a hex literal a float;
  // 0x1e is the integer 30.
  bool isFloat = digits.find_first_of(base == 16 ? ".pP" : ".eE") != std::string_view::npos;
  if (isFloat) {
    if (base == 8 || base == 2) return illegal();
    // from_chars does not accept a 0x prefix even in hex format, so the hex case passes the text
    // after it.
    std::string_view floatText = base == 16 ? body : digits;
    double f = 0;
    auto format = base == 16 ? std::chars_format::hex : std::chars_format::general;
    auto [ptr, ec] = std::from_chars(floatText.data(), floatText.data() + floatText.size(), f, format);
    // A partly consumed literal is an error, as is a value out of range for double.
    if (ec != std::errc() || ptr != floatText.data() + floatText.size()) return illegal();
    return Value(negative ? -f : f);
  }
  if (base == 0) base = 8;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative literal may have a magnitude one larger than the maximum, so -9223372036854775808
  // is accepted while the same digits without the sign overflow.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && magnitude > kMax + (negative ? 1 : 0))) {
    error = std::string(token) + " overflows int";
    return std::nullopt;
  }
  // Catches a bare prefix such as 0x, and digits outside the base: 09 is parsed as octal and stops
  // at the 9.
  if (body.empty() || ec != std::errc() || ptr != body.data() + body.size()) return illegal();
  // Negating in unsigned arithmetic keeps the most negative value well defined, where negating a
  // signed magnitude would overflow.
  if (negative) return Value(static_cast<std::int64_t>(0 - magnitude));
  return Value(static_cast<std::int64_t>(magnitude));
}

// True when the body holds nothing but whitespace text, or nothing at all. Definitions add no node
// to the list around them, so a file made only of defines counts as empty. parseDefinitionBody
// relies on this to settle duplicate names.
bool isEmptyBody(const std::vector<Node>& body) {
  for (const Node& n : body) {
    if (n.kind != NodeKind::Text) return false;
    for (char c : n.text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
  }
  return true;
}

// What stopped a list. For End the closing delimiter has been consumed; for Else it has not, since
// a chained if or with may follow the keyword.
enum class Ending { Eof, End, Else };

// Holds the state of a single parse. Run moves the results out and leaves the tokens used up, so
// one instance serves one call. toks_ is not changed after construction, which is why methods can
// hold references and pointers to tokens while i_ moves on.
class Parser {
 public:
  Parser(std::string_view fileName, std::shared_ptr<const std::string> source)
      : fileName_(fileName), source_(std::move(source)), toks_(Lex(*source_)) {}

  std::vector<std::shared_ptr<const Template>> Run() {
    auto file = std::make_shared<Template>();
    file->name = fileName_;
    startTemplate();
    Ending ending = parseList(file->body, true);
    if (ending == Ending::End) fail(lastKeyword_, "unexpected {{end}}");
    if (ending == Ending::Else) fail(lastKeyword_, "unexpected {{else}}");
    finishTemplate(*file);
    std::vector<std::shared_ptr<const Template>> all;
    // The file's own template comes first in the result, followed by the definitions in the order
    // they were first completed.
    all.push_back(std::move(file));
    for (auto& t : defined_) all.push_back(std::move(t));
    return all;
  }

 private:
  // Variables of one template. Slot 0 belongs to $, so declared variables start at 1. Leaving a
  // block shortens vars but does not lower nextSlot, so slots are not reused and nextSlot ends up
  // as the slot count.
  struct Scope {
    std::vector<std::pair<std::string_view, std::uint32_t>> vars;
    std::uint32_t nextSlot = 1;
    int rangeDepth = 0;
  };

  [[noreturn]] void fail(std::uint32_t pos, std::string message) { throw ParseError{pos, std::move(message)}; }

  // A lexical error surfaces only when the parser reaches its token, so a syntax error earlier in
  // the text is reported first.
  const Token& peek() const {
    const Token& t = toks_[i_];
    if (t.kind == Tok::Error) throw ParseError{t.pos, t.message};
    return t;
  }
  // Lookahead is clamped to the last token and does not throw on an error token; that waits until
  // peek reaches it.
  const Token& peekAt(std::size_t ahead) const {
    std::size_t k = std::min(i_ + ahead, toks_.size() - 1);
    return toks_[k];
  }
  // The index does not move past Eof, so repeated calls at the end keep returning it.
  const Token& next() {
    const Token& t = peek();
    if (t.kind != Tok::Eof) ++i_;
    return t;
  }

  std::string describe(const Token& t) const {
    switch (t.kind) {
      case Tok::Eof:
        return "EOF";
      case Tok::Block:
      case Tok::Break:
      case Tok::Continue:
      case Tok::Define:
      case Tok::Else:
      case Tok::End:
      case Tok::If:
      case Tok::Range:
      case Tok::Template:
      case Tok::With:
        return "<" + std::string(t.text) + ">";
      default:
        return quoted(t.text);
    }
  }

  static std::string quoted(std::string_view text) {
    std::string q;
    AppendQuoted(q, text);
    return q;
  }

  [[noreturn]] void unexpected(const Token& t, std::string_view context) {
    if (t.kind == Tok::Eof) fail(t.pos, "unexpected EOF");
    fail(t.pos, "unexpected " + describe(t) + " in " + std::string(context));
  }

  void expectRightDelim(std::string_view context) {
    const Token& t = next();
    if (t.kind != Tok::RightDelim) unexpected(t, context);
  }

  // Spans are measured to here, so they leave out whitespace after the last consumed token.
  std::uint32_t endOfPrevious() const {
    return i_ == 0 ? 0 : toks_[i_ - 1].pos + static_cast<std::uint32_t>(toks_[i_ - 1].text.size());
  }

  // Counts one level for as long as it lives. Control structures, definitions and parentheses all
  // draw on the same nesting_ budget.
  struct NestingGuard {
    explicit NestingGuard(Parser& p, std::uint32_t pos) : parser(p) {
      if (++parser.nesting_ > kMaxNesting) parser.fail(pos, "maximum nesting depth exceeded");
    }
    ~NestingGuard() { --parser.nesting_; }
    Parser& parser;
  };

  void startTemplate() { scope_ = Scope{}; }

  void finishTemplate(Template& t) {
    t.fileName = fileName_;
    t.source = source_;
    // Reads the current scope_, so this must run before an enclosing template's scope is put back.
    t.slotCount = scope_.nextSlot;
    t.empty = isEmptyBody(t.body);
  }

  // Reads text and actions up to an {{end}}, an {{else}} (left just after the keyword) or the end.
  Ending parseList(std::vector<Node>& into, bool topLevel) {
    while (true) {
      const Token& t = next();
      if (t.kind == Tok::Eof) return Ending::Eof;
      if (t.kind == Tok::Text) {
        Node n;
        n.kind = NodeKind::Text;
        n.span = {t.pos, static_cast<std::uint32_t>(t.text.size())};
        n.text = t.text;
        into.push_back(std::move(n));
        continue;
      }
      // Kept because the keyword handlers start their span at the opening delimiter, which is
      // already consumed. They copy it before parsing a body, since nested actions overwrite it.
      actionStart_ = t.pos;  // a LeftDelim
      const Token& word = next();
      switch (word.kind) {
        case Tok::End:
          lastKeyword_ = word.pos;
          expectRightDelim("end");
          return Ending::End;
        case Tok::Else:
          lastKeyword_ = word.pos;
          return Ending::Else;
        case Tok::Define:
          if (!topLevel) fail(word.pos, "unexpected {{define}}");
          parseDefine(word);
          break;
        case Tok::If:
          into.push_back(parseControl(NodeKind::If, word));
          break;
        case Tok::With:
          into.push_back(parseControl(NodeKind::With, word));
          break;
        case Tok::Range:
          into.push_back(parseControl(NodeKind::Range, word));
          break;
        case Tok::Template:
          into.push_back(parseTemplateCall());
          break;
        case Tok::Block:
          into.push_back(parseBlock(word));
          break;
        case Tok::Break:
        case Tok::Continue: {
          bool isBreak = word.kind == Tok::Break;
          // rangeDepth is part of Scope, so a block inside a range starts at 0 and cannot break
          // out of the surrounding loop.
          if (scope_.rangeDepth == 0)
            fail(word.pos, isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
          expectRightDelim(isBreak ? "break" : "continue");
          Node n;
          n.kind = isBreak ? NodeKind::Break : NodeKind::Continue;
          n.span = {word.pos, static_cast<std::uint32_t>(word.text.size())};
          into.push_back(std::move(n));
          break;
        }
        case Tok::RightDelim:
          fail(word.pos, "missing value for command");
        default: {
          // The token is the first of a pipeline rather than a keyword, so it is given back for
          // parsePipeline to read.
          --i_;
          Node n;
          n.kind = NodeKind::Action;
          n.pipe = parsePipeline("command", 1, Tok::RightDelim);
          n.span = n.pipe->span;
          expectRightDelim("command");
          into.push_back(std::move(n));
          break;
        }
      }
    }
  }

  // A list with its own variable scope.
  Ending parseScopedList(std::vector<Node>& into) {
    std::size_t mark = scope_.vars.size();
    Ending ending = parseList(into, false);
    scope_.vars.resize(mark);
    return ending;
  }

  Node parseControl(NodeKind kind, const Token& keyword) {
    NestingGuard guard(*this, keyword.pos);
    std::string_view context = kind == NodeKind::If ? "if" : kind == NodeKind::With ? "with" : "range";
    // Taken before the pipeline, so a variable declared in it, as in {{if $x := .a}}, is visible
    // in both the body and the else part and dropped at the end. Variables declared in the body
    // itself go earlier, in parseScopedList.
    std::size_t mark = scope_.vars.size();
    Node n;
    n.kind = kind;
    n.span = {actionStart_, 0};
    n.pipe = parsePipeline(context, kind == NodeKind::Range ? 2 : 1, Tok::RightDelim);
    expectRightDelim(context);
    n.span.len = endOfPrevious() - n.span.pos;
    if (kind == NodeKind::Range) ++scope_.rangeDepth;
    Ending ending = parseScopedList(n.body);
    // Lowered before the else part is parsed, so a break there applies to an outer range, or is an
    // error if there is none.
    if (kind == NodeKind::Range) --scope_.rangeDepth;
    if (ending == Ending::Else) {
      const Token& t = peek();
      bool chained = (kind == NodeKind::If && t.kind == Tok::If) || (kind == NodeKind::With && t.kind == Tok::With);
      if (chained) {
        next();
        // The nested call consumes the {{end}}, so none is read here. Each link of an else-if
        // chain is one recursion deeper and counts toward kMaxNesting.
        n.otherwise.push_back(parseControl(kind, t));  // shares our {{end}}
      } else {
        expectRightDelim("else");
        ending = parseScopedList(n.otherwise);
        if (ending == Ending::Else) fail(lastKeyword_, "expected end; found {{else}}");
      }
    }
    if (ending == Ending::Eof) fail(static_cast<std::uint32_t>(source_->size()), "unexpected EOF");
    scope_.vars.resize(mark);
    return n;
  }

  std::string parseTemplateName(std::string_view context) {
    const Token& t = next();
    if (t.kind != Tok::String && t.kind != Tok::RawString) unexpected(t, context);
    std::optional<std::string> name = unquote(t.text);
    if (!name) fail(t.pos, "invalid escape in quoted string");
    return std::move(*name);
  }

  Node parseTemplateCall() {
    Node n;
    n.kind = NodeKind::Template;
    n.span = {actionStart_, 0};
    n.name = parseTemplateName("template clause");
    if (peek().kind != Tok::RightDelim) n.pipe = parsePipeline("template clause", 0, Tok::RightDelim);
    expectRightDelim("template clause");
    n.span.len = endOfPrevious() - n.span.pos;
    return n;
  }

  // The body of a define or block: a template of its own, with its own variables.
  void parseDefinitionBody(std::string name, const Token& keyword) {
    NestingGuard guard(*this, keyword.pos);
    // Set aside so the definition sees neither the variables nor the range depth around it.
    Scope outer = std::move(scope_);
    startTemplate();
    auto t = std::make_shared<Template>();
    t->name = std::move(name);
    Ending ending = parseList(t->body, false);
    if (ending == Ending::Eof) fail(static_cast<std::uint32_t>(source_->size()), "unexpected EOF");
    if (ending == Ending::Else) fail(lastKeyword_, "unexpected {{else}}");
    finishTemplate(*t);
    scope_ = std::move(outer);
    for (auto& earlier : defined_) {
      if (earlier->name != t->name) continue;
      // Two definitions of one name clash only if both have content. A non-empty one replaces an
      // earlier empty one in place, and a later empty one is dropped, so a whitespace-only define
      // does not hide a real one.
      if (!t->empty && !earlier->empty) fail(keyword.pos, "multiple definition of template \"" + t->name + "\"");
      if (!t->empty) earlier = t;
      return;
    }
    defined_.push_back(std::move(t));
  }

  void parseDefine(const Token& keyword) {
    std::string name = parseTemplateName("define clause");
    expectRightDelim("define clause");
    parseDefinitionBody(std::move(name), keyword);
  }

  Node parseBlock(const Token& keyword) {
    Node n;
    n.kind = NodeKind::Template;
    n.span = {actionStart_, 0};
    n.name = parseTemplateName("block clause");
    n.pipe = parsePipeline("block clause", 0, Tok::RightDelim);
    expectRightDelim("block clause");
    n.span.len = endOfPrevious() - n.span.pos;
    // The name is copied because the call node being returned still needs it. The pipeline was
    // parsed before this, in the enclosing scope.
    parseDefinitionBody(n.name, keyword);
    return n;
  }

  std::uint32_t findVariable(const Token& t) {
    if (t.text == "$") return 0;
    // Searching from the newest entry lets an inner declaration shadow an outer one of the same
    // name.
    for (auto it = scope_.vars.rbegin(); it != scope_.vars.rend(); ++it) {
      if (it->first == t.text) return it->second;
    }
    fail(t.pos, "undefined variable \"" + std::string(t.text) + "\"");
  }

  static bool isDeclarator(Tok k) { return k == Tok::Declare || k == Tok::Assign; }

  // Parses up to the end token and leaves it for the caller to consume. maxDecl is how many
  // variables may be declared: 0 for template and block clauses, 2 for range, 1 elsewhere.
  std::unique_ptr<Pipeline> parsePipeline(std::string_view context, int maxDecl, Tok end) {
    auto p = std::make_unique<Pipeline>();
    p->span.pos = peek().pos;
    std::vector<const Token*> declared;
    if (maxDecl > 0 && peek().kind == Tok::Variable) {
      // Looks ahead without consuming, because a leading variable may just as well be an ordinary
      // operand, as in {{$x}}.
      if (isDeclarator(peekAt(1).kind)) {
        declared.push_back(&toks_[i_]);
      } else if (peekAt(1).kind == Tok::Comma && peekAt(2).kind == Tok::Variable && isDeclarator(peekAt(3).kind)) {
        if (maxDecl < 2) fail(peekAt(1).pos, "too many declarations in " + std::string(context));
        declared.push_back(&toks_[i_]);
        declared.push_back(&toks_[i_ + 2]);
      }
      if (!declared.empty()) {
        // Skips to the declarator: one token for $x :=, three for $i, $v :=. The next() call then
        // consumes it.
        i_ += declared.size() == 1 ? 1 : 3;
        p->assign = next().kind == Tok::Assign;
      }
    }
    while (true) {
      p->cmds.push_back(parseCommand(end));
      if (peek().kind != Tok::Pipe) break;
      next();
    }
    if (p->cmds.size() == 1 && p->cmds[0].args.empty()) fail(peek().pos, "missing value for " + std::string(context));
    checkCommands(*p);
    // Names are bound after the commands are parsed, so in {{$x := $x}} the right-hand $x is the
    // earlier variable. Assignment reuses an existing slot and fails if the name is unknown.
    for (const Token* v : declared) {
      if (p->assign) {
        p->decl.push_back(findVariable(*v));
      } else {
        p->decl.push_back(scope_.nextSlot);
        scope_.vars.emplace_back(v->text, scope_.nextSlot++);
      }
    }
    p->span.len = endOfPrevious() - p->span.pos;
    return p;
  }

  Command parseCommand(Tok end) {
    Command c;
    c.span.pos = peek().pos;
    while (true) {
      const Token& t = peek();
      if (t.kind == end || t.kind == Tok::Pipe) break;
      // Operands must be separated by space, so "a""b" is an error. The first operand is exempt.
      if (!c.args.empty() && !t.spaceBefore) unexpected(t, "operand");
      std::optional<Operand> op = parseOperand();
      if (!op) unexpected(t, "command");
      c.args.push_back(std::move(*op));
    }
    // An empty command beside a pipe is reported here. One with no pipe at all, as in {{if}}, is
    // returned empty for parsePipeline to report with its own context.
    if (c.args.empty() && peek().kind == Tok::Pipe) fail(peek().pos, "missing command before |");
    if (c.args.empty() && i_ > 0 && toks_[i_ - 1].kind == Tok::Pipe) fail(peek().pos, "missing command after |");
    c.span.len = endOfPrevious() - c.span.pos;
    return c;
  }

  std::string spanText(Span s) const { return source_->substr(s.pos, s.len); }

  // What the language accepts in each stage: only a function takes arguments, and a
  // later stage must take the value piped into it.
  void checkCommands(const Pipeline& p) {
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
      const Command& c = p.cmds[i];
      if (c.args.empty()) continue;
      const Operand& first = c.args[0];
      // A function may stand in any stage with any operands; argument counts are not checked here.
      if (first.kind == OperandKind::Function) continue;
      // Every non-function in a later stage fails; the two messages differ only in whether the
      // operand is a field or variable, or something else.
      if (i > 0) {
        bool callable = first.kind == OperandKind::Field || first.kind == OperandKind::Variable;
        if (!callable) fail(first.span.pos, "non executable command in pipeline stage " + std::to_string(i + 1));
        fail(first.span.pos, "can't give argument to non-function " + spanText(first.span));
      }
      if (c.args.size() > 1) fail(c.args[1].span.pos, "can't give argument to non-function " + spanText(first.span));
      // nil is refused only as a command by itself; as an argument to a function it passes.
      if (first.kind == OperandKind::Nil) fail(first.span.pos, "nil is not a command");
    }
  }

  // Returns nullopt, with nothing consumed, when the token cannot begin an operand, and
  // parseCommand then reports it. Each case leaves i_ on the operand's last token, which the
  // shared next() after the switch consumes.
  std::optional<Operand> parseOperand() {
    const Token& t = peek();
    Operand op;
    op.span.pos = t.pos;
    switch (t.kind) {
      case Tok::Identifier: {
        std::optional<Func> f = FindFunction(t.text);
        if (!f) fail(t.pos, "function \"" + std::string(t.text) + "\" not defined");
        op.kind = OperandKind::Function;
        op.func = *f;
        break;
      }
      case Tok::Dot:
        op.kind = OperandKind::Dot;
        break;
      case Tok::Nil:
        op.kind = OperandKind::Nil;
        break;
      case Tok::Variable:
        op.kind = OperandKind::Variable;
        op.slot = findVariable(t);
        break;
      case Tok::Field:
        op.kind = OperandKind::Field;
        op.fields.push_back(t.text.substr(1));
        break;
      case Tok::Bool:
        op.kind = OperandKind::Constant;
        op.constant = Value(t.text == "true");
        break;
      case Tok::Number: {
        std::string error;
        std::optional<Value> v = numberValue(t.text, error);
        if (!v) fail(t.pos, error);
        op.kind = OperandKind::Constant;
        op.constant = *v;
        break;
      }
      case Tok::Char: {
        std::optional<std::int64_t> v = charValue(t.text);
        if (!v) fail(t.pos, "malformed character constant: " + std::string(t.text));
        op.kind = OperandKind::Constant;
        op.constant = Value(*v);
        break;
      }
      case Tok::String:
      case Tok::RawString: {
        std::optional<std::string> s = unquote(t.text);
        if (!s) fail(t.pos, "invalid escape in quoted string");
        op.kind = OperandKind::String;
        op.text = std::move(*s);
        break;
      }
      case Tok::LeftParen: {
        NestingGuard guard(*this, t.pos);
        next();
        op.kind = OperandKind::Pipe;
        op.pipe = parsePipeline("parenthesized pipeline", 1, Tok::RightParen);
        if (peek().kind != Tok::RightParen) unexpected(peek(), "parenthesized pipeline");
        break;
      }
      default:
        return std::nullopt;
    }
    next();
    // Fields written without a space extend the operand: .a.b becomes one Field with fields a and
    // b, while .a .b is two operands. The leading dot is cut from each name.
    while (peek().kind == Tok::Field && !peek().spaceBefore) {
      bool chainable =
          op.kind == OperandKind::Field || op.kind == OperandKind::Variable || op.kind == OperandKind::Pipe;
      if (!chainable)
        fail(peek().pos, "unexpected . after term " +
                             quoted(std::string_view(*source_).substr(op.span.pos, endOfPrevious() - op.span.pos)));
      op.fields.push_back(next().text.substr(1));
    }
    op.span.len = endOfPrevious() - op.span.pos;
    return op;
  }

  std::string fileName_;
  std::shared_ptr<const std::string> source_;
  std::vector<Token> toks_;
  std::size_t i_ = 0;
  Scope scope_;
  int nesting_ = 0;
  std::uint32_t actionStart_ = 0;
  std::uint32_t lastKeyword_ = 0;
  std::vector<std::shared_ptr<Template>> defined_;
};

}  // namespace

Result<std::vector<std::shared_ptr<const Template>>> ParseFile(std::string_view fileName, std::string_view text) {
  // The copy is shared with every template built from it, so the caller's text need not outlive
  // this call. It also stays available to the handler below, after the Parser is gone.
  auto source = std::make_shared<const std::string>(text);
  try {
    return Parser(fileName, source).Run();
  } catch (const ParseError& e) {
    return Error{"template: " + std::string(fileName) + ":" + std::to_string(LineAt(*source, e.pos)) + ": " +
                 e.message};
  }
}

}  // namespace pw::tmpl::detail
