// The parsed form of a template, built once by the parser and only read by the
// executor (from many threads at once). Names and text are views into the file's source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "template/detail/value.hpp"

namespace pw::tmpl::detail {

enum class Func : std::uint8_t {
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  Not,
  Len,
  Index,
  Print,
  Printf,
  Println,
  Html,
  Urlquery
};

// Where a node sits in its file: the byte offset and length of its source text.
struct Span {
  std::uint32_t pos = 0;
  std::uint32_t len = 0;
};

struct Pipeline;

enum class OperandKind : std::uint8_t {
  Dot,       // .
  Nil,       // nil
  Constant,  // true, false, numbers: `constant` holds the value
  String,    // a string literal: `text` holds it unquoted
  Field,     // .A.B: `fields` on dot
  Variable,  // $x.A.B: `fields` on variable `slot`
  Function,  // a function name, only as the first word of a command
  Pipe,      // (pipeline).A.B: `fields` on the pipeline's value
};

struct Operand {
  OperandKind kind = OperandKind::Dot;
  Span span;
  Func func = Func::Eq;
  std::uint32_t slot = 0;
  Value constant;
  std::string text;
  std::vector<std::string_view> fields;
  std::unique_ptr<Pipeline> pipe;
};

struct Command {
  Span span;
  std::vector<Operand> args;
};

struct Pipeline {
  Span span;
  bool assign = false;              // `$x = ...` rather than `$x := ...`
  std::vector<std::uint32_t> decl;  // variable slots set by the pipeline (for range: key/element)
  std::vector<Command> cmds;
};

enum class NodeKind : std::uint8_t { Text, Action, If, With, Range, Template, Break, Continue };

struct Node {
  NodeKind kind = NodeKind::Text;
  Span span;
  std::string_view text;           // Text: the output
  std::string name;                // Template: the called name
  std::unique_ptr<Pipeline> pipe;  // absent for Text, Break, Continue and `{{template "x"}}`
  std::vector<Node> body;          // If, With, Range
  std::vector<Node> otherwise;     // the {{else}} part
};

struct Template {
  std::string name;
  std::string fileName;                       // errors name the file and line
  std::shared_ptr<const std::string> source;  // the whole file; nodes point into it
  std::vector<Node> body;
  std::uint32_t slotCount = 1;  // variables, $ included
  bool empty = true;            // only white space and comments
};

// 1-based line of a byte offset, for error messages.
inline std::uint32_t LineAt(std::string_view source, std::uint32_t pos) {
  std::uint32_t line = 1;
  for (std::uint32_t i = 0; i < pos && i < source.size(); ++i) line += source[i] == '\n';
  return line;
}

// Byte offset of `pos` within its line, counted from 0 as the language's messages do.
inline std::uint32_t ColumnAt(std::string_view source, std::uint32_t pos) {
  std::size_t lineStart = source.rfind('\n', pos == 0 ? 0 : pos - 1);
  if (pos == 0 || lineStart == std::string_view::npos) return pos;
  return static_cast<std::uint32_t>(pos - lineStart - 1);
}

}  // namespace pw::tmpl::detail
