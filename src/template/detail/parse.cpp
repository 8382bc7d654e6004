/*
 * Builds the template trees of one file by recursive descent over the token list. parseList reads
 * a run of text and actions and reports through Ending what stopped it; its callers decide whether
 * that ending is legal where they stand. Control actions and definitions call back into parseList
 * for their bodies, and scope_ carries the visible variables and the slot counter along. A mistake
 * throws ParseError from any depth, and ParseFile turns it into a message with a line number.
 */
#include "template/detail/parse.hpp"

#include "template/detail/literal.hpp"
#include "template/detail/parser.hpp"
#include "template/detail/quote.hpp"

namespace pw::tmpl::detail {
namespace {

// A body of nothing but white space counts as empty, which lets another definition of the same
// name replace it. A {{define}} adds no node, so a file holding only definitions has an empty
// template of its own.
bool isEmptyBody(const std::vector<Node>& body) {
  for (const Node& n : body) {
    if (n.kind != NodeKind::Text) return false;
    for (char c : n.text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::shared_ptr<const Template>> Parser::Run() {
  // Works once per Parser, since the file's definitions are moved out at the end. A stray {{end}}
  // or {{else}} stops parseList early and is reported at the keyword it left in lastKeyword_.
  auto file = std::make_shared<Template>();
  file->name = fileName_;
  startTemplate();
  Ending ending = parseList(file->body, true);
  if (ending == Ending::End) fail(lastKeyword_, "unexpected {{end}}");
  if (ending == Ending::Else) fail(lastKeyword_, "unexpected {{else}}");
  finishTemplate(*file);
  std::vector<std::shared_ptr<const Template>> all;
  all.push_back(std::move(file));
  for (auto& t : defined_) all.push_back(std::move(t));
  return all;
}

std::string Parser::describe(const Token& t) const {
  switch (t.kind) {
    case Tok::Eof: return "EOF";
    case Tok::Block:
    case Tok::Break:
    case Tok::Continue:
    case Tok::Define:
    case Tok::Else:
    case Tok::End:
    case Tok::If:
    case Tok::Range:
    case Tok::Template:
    case Tok::With: return "<" + std::string(t.text) + ">";
    default: return quoted(t.text);
  }
}

std::string Parser::quoted(std::string_view text) {
  std::string q;
  AppendQuoted(q, text);
  return q;
}

void Parser::unexpected(const Token& t, std::string_view context) {
  if (t.kind == Tok::Eof) fail(t.pos, "unexpected EOF");
  fail(t.pos, "unexpected " + describe(t) + " in " + std::string(context));
}

void Parser::expectRightDelim(std::string_view context) {
  const Token& t = next();
  if (t.kind != Tok::RightDelim) unexpected(t, context);
}

// Must run while scope_ still belongs to this template. Slots are not reused when a variable goes
// out of scope, so nextSlot is the total needed: two declarations plus slot 0 for $ make 3.
void Parser::finishTemplate(Template& t) {
  t.fileName = fileName_;
  t.source = source_;
  t.slotCount = scope_.nextSlot;
  t.empty = isEmptyBody(t.body);
}

// Reads text and actions up to an {{end}}, an {{else}} (left just after the keyword) or the end.
Ending Parser::parseList(std::vector<Node>& into, bool topLevel) {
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
    // Nested actions overwrite this, so the functions below copy it into their node's span before
    // they read a body.
    actionStart_ = t.pos;  // a LeftDelim
    const Token& word = next();
    switch (word.kind) {
      case Tok::End:
        lastKeyword_ = word.pos;
        expectRightDelim("end");
        return Ending::End;
      // The closing delimiter is left unread because the caller must first see whether {{else if}}
      // or {{else with}} follows.
      case Tok::Else: lastKeyword_ = word.pos; return Ending::Else;
      case Tok::Define:
        // A definition may stand only in the file's outermost list, not inside a control action,
        // block or other definition.
        if (!topLevel) fail(word.pos, "unexpected {{define}}");
        parseDefine(word);
        break;
      case Tok::If: into.push_back(parseControl(NodeKind::If, word)); break;
      case Tok::With: into.push_back(parseControl(NodeKind::With, word)); break;
      case Tok::Range: into.push_back(parseControl(NodeKind::Range, word)); break;
      case Tok::Template: into.push_back(parseTemplateCall()); break;
      case Tok::Block: into.push_back(parseBlock(word)); break;
      case Tok::Break:
      case Tok::Continue: {
        bool isBreak = word.kind == Tok::Break;
        if (scope_.rangeDepth == 0)
          fail(word.pos, isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
        expectRightDelim(isBreak ? "break" : "continue");
        Node n;
        n.kind = isBreak ? NodeKind::Break : NodeKind::Continue;
        n.span = {word.pos, static_cast<std::uint32_t>(word.text.size())};
        into.push_back(std::move(n));
        break;
      }
      case Tok::RightDelim: fail(word.pos, "missing value for command");
      default: {
        // The word already belongs to the pipeline, so it is put back for parsePipeline to read as
        // its first token.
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
Ending Parser::parseScopedList(std::vector<Node>& into) {
  // Dropping the names added since the mark ends their scope, while nextSlot keeps counting so
  // that later variables get fresh slots.
  std::size_t mark = scope_.vars.size();
  Ending ending = parseList(into, false);
  scope_.vars.resize(mark);
  return ending;
}

Node Parser::parseControl(NodeKind kind, const Token& keyword) {
  NestingGuard guard(*this, keyword.pos);
  std::string_view context = kind == NodeKind::If ? "if" : kind == NodeKind::With ? "with" : "range";
  // Taken before the pipeline, so that in {{if $x := .A}} the variable is visible in both the body
  // and the else part and vanishes after {{end}}.
  std::size_t mark = scope_.vars.size();
  Node n;
  n.kind = kind;
  n.span = {actionStart_, 0};
  n.pipe = parsePipeline(context, kind == NodeKind::Range ? 2 : 1, Tok::RightDelim);
  expectRightDelim(context);
  // The span covers the opening action, not the body.
  n.span.len = endOfPrevious() - n.span.pos;
  if (kind == NodeKind::Range) ++scope_.rangeDepth;
  Ending ending = parseScopedList(n.body);
  // Lowered before the else part is read, since that part is not in the loop: a {{break}} there
  // needs an outer range.
  if (kind == NodeKind::Range) --scope_.rangeDepth;
  if (ending == Ending::Else) {
    const Token& t = peek();
    // Only the same keyword may chain: {{else if}} inside a with falls through to expectRightDelim
    // and fails. Each link recurses while this guard is held, so a long chain counts toward the
    // nesting limit.
    bool chained = (kind == NodeKind::If && t.kind == Tok::If) || (kind == NodeKind::With && t.kind == Tok::With);
    if (chained) {
      next();
      n.otherwise.push_back(parseControl(kind, t));  // shares our {{end}}
    } else {
      expectRightDelim("else");
      ending = parseScopedList(n.otherwise);
      // The else part may end only in {{end}}; a second {{else}} is an error.
      if (ending == Ending::Else) fail(lastKeyword_, "expected end; found {{else}}");
    }
  }
  if (ending == Ending::Eof) fail(static_cast<std::uint32_t>(source_->size()), "unexpected EOF");
  scope_.vars.resize(mark);
  return n;
}

std::string Parser::parseTemplateName(std::string_view context) {
  const Token& t = next();
  if (t.kind != Tok::String && t.kind != Tok::RawString) unexpected(t, context);
  std::optional<std::string> name = Unquote(t.text);
  if (!name) fail(t.pos, "invalid escape in quoted string");
  return std::move(*name);
}

Node Parser::parseTemplateCall() {
  Node n;
  n.kind = NodeKind::Template;
  n.span = {actionStart_, 0};
  n.name = parseTemplateName("template clause");
  // Without a pipeline n.pipe stays unset. The 0 forbids declarations here.
  if (peek().kind != Tok::RightDelim) n.pipe = parsePipeline("template clause", 0, Tok::RightDelim);
  expectRightDelim("template clause");
  n.span.len = endOfPrevious() - n.span.pos;
  return n;
}

// The body of a define or block: a template of its own, with its own variables.
void Parser::parseDefinitionBody(std::string name, const Token& keyword) {
  NestingGuard guard(*this, keyword.pos);
  // The body starts with a clean scope: it cannot see the variables around it, and a {{break}} in
  // a block inside a range is refused. The outer scope returns only on success, as a thrown error
  // ends the whole parse.
  Scope outer = std::move(scope_);
  startTemplate();
  auto t = std::make_shared<Template>();
  t->name = std::move(name);
  Ending ending = parseList(t->body, false);
  if (ending == Ending::Eof) fail(static_cast<std::uint32_t>(source_->size()), "unexpected EOF");
  if (ending == Ending::Else) fail(lastKeyword_, "unexpected {{else}}");
  finishTemplate(*t);
  scope_ = std::move(outer);
  // Of two definitions with one name, at most one may be non-empty, and that one wins whatever the
  // order. If the first is blank and the second holds text, the second takes over the first one's
  // place in the list.
  for (auto& earlier : defined_) {
    if (earlier->name != t->name) continue;
    if (!t->empty && !earlier->empty) fail(keyword.pos, "multiple definition of template \"" + t->name + "\"");
    if (!t->empty) earlier = t;
    return;
  }
  defined_.push_back(std::move(t));
}

void Parser::parseDefine(const Token& keyword) {
  std::string name = parseTemplateName("define clause");
  expectRightDelim("define clause");
  parseDefinitionBody(std::move(name), keyword);
}

Node Parser::parseBlock(const Token& keyword) {
  Node n;
  n.kind = NodeKind::Template;
  n.span = {actionStart_, 0};
  n.name = parseTemplateName("block clause");
  // Read before the body swaps the scope, so the argument can use the surrounding variables.
  // Unlike in a template call it is required, and leaving it out fails in parsePipeline.
  n.pipe = parsePipeline("block clause", 0, Tok::RightDelim);
  expectRightDelim("block clause");
  n.span.len = endOfPrevious() - n.span.pos;
  parseDefinitionBody(n.name, keyword);
  return n;
}

Result<std::vector<std::shared_ptr<const Template>>> ParseFile(std::string_view fileName, std::string_view text) {
  // The tokens are views into this copy, and the templates share ownership of it. The local
  // pointer also keeps it alive for the handler, which runs after the Parser is gone.
  auto source = std::make_shared<const std::string>(text);
  try {
    return Parser(fileName, source).Run();
  } catch (const ParseError& e) {
    return Error{"template: " + std::string(fileName) + ":" + std::to_string(LineAt(*source, e.pos)) + ": " +
                 e.message};
  }
}

}  // namespace pw::tmpl::detail
