// The parser of one template file, shared by the two files that implement it: parse.cpp
// reads the file's structure (text, control actions, templates, defines and blocks),
// parse_pipeline.cpp the pipelines inside actions. Only ParseFile uses it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "template/detail/ast.hpp"
#include "template/detail/lex.hpp"

namespace pw::tmpl::detail {

// Deeper nesting than this is a mistake, and the parser and executor both recurse on it.
constexpr int kMaxNesting = 100;

struct ParseError {
  std::uint32_t pos;
  std::string message;
};

enum class Ending { Eof, End, Else };

// Throws ParseError on the first mistake.
class Parser {
 public:
  Parser(std::string_view fileName, std::shared_ptr<const std::string> source)
      : fileName_(fileName), source_(std::move(source)), toks_(Lex(*source_)) {}

  // The file's own template, then every define and block in the order they appear.
  std::vector<std::shared_ptr<const Template>> Run();

 private:
  struct Scope {
    std::vector<std::pair<std::string_view, std::uint32_t>> vars;
    std::uint32_t nextSlot = 1;
    int rangeDepth = 0;
  };

  struct NestingGuard {
    explicit NestingGuard(Parser& p, std::uint32_t pos) : parser(p) {
      if (++parser.nesting_ > kMaxNesting) parser.fail(pos, "maximum nesting depth exceeded");
    }
    ~NestingGuard() { --parser.nesting_; }
    Parser& parser;
  };

  [[noreturn]] void fail(std::uint32_t pos, std::string message) { throw ParseError{pos, std::move(message)}; }

  const Token& peek() const {
    const Token& t = toks_[i_];
    if (t.kind == Tok::Error) throw ParseError{t.pos, t.message};
    return t;
  }
  const Token& peekAt(std::size_t ahead) const {
    std::size_t k = std::min(i_ + ahead, toks_.size() - 1);
    return toks_[k];
  }
  const Token& next() {
    const Token& t = peek();
    if (t.kind != Tok::Eof) ++i_;
    return t;
  }

  std::uint32_t endOfPrevious() const {
    return i_ == 0 ? 0 : toks_[i_ - 1].pos + static_cast<std::uint32_t>(toks_[i_ - 1].text.size());
  }

  std::string describe(const Token& t) const;
  static std::string quoted(std::string_view text);
  [[noreturn]] void unexpected(const Token& t, std::string_view context);
  void expectRightDelim(std::string_view context);

  // parse.cpp: the file's structure.
  void startTemplate() { scope_ = Scope{}; }
  void finishTemplate(Template& t);
  Ending parseList(std::vector<Node>& into, bool topLevel);
  Ending parseScopedList(std::vector<Node>& into);
  Node parseControl(NodeKind kind, const Token& keyword);
  std::string parseTemplateName(std::string_view context);
  Node parseTemplateCall();
  void parseDefinitionBody(std::string name, const Token& keyword);
  void parseDefine(const Token& keyword);
  Node parseBlock(const Token& keyword);

  // parse_pipeline.cpp: pipelines, commands and operands.
  std::uint32_t findVariable(const Token& t);
  std::unique_ptr<Pipeline> parsePipeline(std::string_view context, int maxDecl, Tok end);
  Command parseCommand(Tok end);
  std::string spanText(Span s) const { return source_->substr(s.pos, s.len); }
  void checkCommands(const Pipeline& p);
  std::optional<Operand> parseOperand();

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

}  // namespace pw::tmpl::detail
