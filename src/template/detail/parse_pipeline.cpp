/*
 * Parses what stands inside an action: a pipeline of commands separated by |, each a list of
 * operands. A parenthesized operand holds a pipeline of its own, so parsePipeline, parseCommand
 * and parseOperand call each other in a circle, bounded by the nesting guard. Variables and
 * functions are looked up during the parse, so unknown names fail here. The token that ends a
 * pipeline is left for the caller to consume.
 */
#include "template/detail/funcs.hpp"
#include "template/detail/literal.hpp"
#include "template/detail/parser.hpp"

namespace pw::tmpl::detail {
namespace {

bool isDeclarator(Tok k) { return k == Tok::Declare || k == Tok::Assign; }

}  // namespace

std::uint32_t Parser::findVariable(const Token& t) {
  // Slot 0 is kept for $, which is why a scope hands out slots from 1.
  if (t.text == "$") return 0;
  // Searched from the newest, so an inner declaration hides an outer one of the same name.
  for (auto it = scope_.vars.rbegin(); it != scope_.vars.rend(); ++it) {
    if (it->first == t.text) return it->second;
  }
  fail(t.pos, "undefined variable \"" + std::string(t.text) + "\"");
}

std::unique_ptr<Pipeline> Parser::parsePipeline(std::string_view context, int maxDecl, Tok end) {
  auto p = std::make_unique<Pipeline>();
  p->span.pos = peek().pos;
  // Declarations are recognized by looking ahead without consuming, because a variable not
  // followed by := or = is an ordinary operand. The pointers stay valid since the token list does
  // not change during the parse.
  std::vector<const Token*> declared;
  if (maxDecl > 0 && peek().kind == Tok::Variable) {
    if (isDeclarator(peekAt(1).kind)) {
      declared.push_back(&toks_[i_]);
    } else if (peekAt(1).kind == Tok::Comma && peekAt(2).kind == Tok::Variable && isDeclarator(peekAt(3).kind)) {
      if (maxDecl < 2) fail(peekAt(1).pos, "too many declarations in " + std::string(context));
      declared.push_back(&toks_[i_]);
      declared.push_back(&toks_[i_ + 2]);
    }
    if (!declared.empty()) {
      // Skips the names and, for a pair, the comma: $i, $e := moves 3 tokens, which leaves the
      // declarator for next().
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
  // Names are bound after the commands are parsed, so in $x := $x the right side means the earlier
  // $x. An assignment reuses the variable's slot; a declaration takes a new one even if the name
  // exists, so an outer $x in slot 1 is untouched by an inner one in slot 2.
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

Command Parser::parseCommand(Tok end) {
  Command c;
  c.span.pos = peek().pos;
  while (true) {
    const Token& t = peek();
    if (t.kind == end || t.kind == Tok::Pipe) break;
    // Arguments need white space between them: "a""b" is refused, while the parts of .A.B were
    // already joined by parseOperand.
    if (!c.args.empty() && !t.spaceBefore) unexpected(t, "operand");
    std::optional<Operand> op = parseOperand();
    if (!op) unexpected(t, "command");
    c.args.push_back(std::move(*op));
  }
  if (c.args.empty() && peek().kind == Tok::Pipe) fail(peek().pos, "missing command before |");
  // An empty command gets past these two checks only as the sole stage, and parsePipeline then
  // reports the missing value in its own context.
  if (c.args.empty() && i_ > 0 && toks_[i_ - 1].kind == Tok::Pipe) fail(peek().pos, "missing command after |");
  c.span.len = endOfPrevious() - c.span.pos;
  return c;
}

// What the language accepts in each stage: only a function takes arguments, and a
// later stage must take the value piped into it.
void Parser::checkCommands(const Pipeline& p) {
  for (std::size_t i = 0; i < p.cmds.size(); ++i) {
    const Command& c = p.cmds[i];
    if (c.args.empty()) continue;
    const Operand& first = c.args[0];
    // A function may stand in any stage and take arguments; their number is not checked here.
    if (first.kind == OperandKind::Function) continue;
    if (i > 0) {
      bool callable = first.kind == OperandKind::Field || first.kind == OperandKind::Variable;
      if (!callable) fail(first.span.pos, "non executable command in pipeline stage " + std::to_string(i + 1));
      fail(first.span.pos, "can't give argument to non-function " + spanText(first.span));
    }
    // An operand that is no function must stand alone in the first stage: .A 1 fails here, and .A
    // | .B fails above.
    if (c.args.size() > 1) fail(c.args[1].span.pos, "can't give argument to non-function " + spanText(first.span));
    if (first.kind == OperandKind::Nil) fail(first.span.pos, "nil is not a command");
  }
}

// Returns nothing, with no token consumed, when the next token cannot start an operand, so that
// the caller can word the error.
std::optional<Operand> Parser::parseOperand() {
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
    case Tok::Dot: op.kind = OperandKind::Dot; break;
    case Tok::Nil: op.kind = OperandKind::Nil; break;
    case Tok::Variable:
      op.kind = OperandKind::Variable;
      op.slot = findVariable(t);
      break;
    case Tok::Field:
      op.kind = OperandKind::Field;
      // The token's text includes the dot, so .Name is stored as Name.
      op.fields.push_back(t.text.substr(1));
      break;
    case Tok::Bool:
      op.kind = OperandKind::Constant;
      op.constant = Value(t.text == "true");
      break;
    case Tok::Number: {
      std::string error;
      std::optional<Value> v = NumberValue(t.text, error);
      if (!v) fail(t.pos, error);
      op.kind = OperandKind::Constant;
      op.constant = *v;
      break;
    }
    case Tok::Char: {
      std::optional<std::int64_t> v = CharValue(t.text);
      if (!v) fail(t.pos, "malformed character constant: " + std::string(t.text));
      op.kind = OperandKind::Constant;
      op.constant = Value(*v);
      break;
    }
    case Tok::String:
    case Tok::RawString: {
      std::optional<std::string> s = Unquote(t.text);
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
      // The closing parenthesis is only checked here; the next() after the switch consumes it, as
      // it does the single token of the other kinds.
      if (peek().kind != Tok::RightParen) unexpected(peek(), "parenthesized pipeline");
      break;
    }
    default: return std::nullopt;
  }
  next();
  // A field that touches the operand selects from it: $x.A.B collects A and B, while in f $x .A
  // the space makes .A a separate argument.
  while (peek().kind == Tok::Field && !peek().spaceBefore) {
    bool chainable = op.kind == OperandKind::Field || op.kind == OperandKind::Variable || op.kind == OperandKind::Pipe;
    if (!chainable)
      fail(peek().pos, "unexpected . after term " +
                           quoted(std::string_view(*source_).substr(op.span.pos, endOfPrevious() - op.span.pos)));
    op.fields.push_back(next().text.substr(1));
  }
  // Computed last so that the span takes in the chained fields; checkCommands quotes this text in
  // its errors.
  op.span.len = endOfPrevious() - op.span.pos;
  return op;
}

}  // namespace pw::tmpl::detail
