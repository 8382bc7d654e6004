// Splits a template file into tokens: text between actions (already trimmed where a
// "{{- " or " -}}" asks for it) and the words inside each {{ }} action.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pw::tmpl::detail {

enum class Tok : std::uint8_t {
  Text,
  LeftDelim,
  RightDelim,
  Identifier,  // a function name
  Field,       // .Name
  Variable,    // $ or $name
  Dot,
  String,     // "quoted", text still escaped
  RawString,  // `raw`
  Char,       // 'c'
  Number,
  Bool,
  Nil,
  LeftParen,
  RightParen,
  Pipe,
  Declare,  // :=
  Assign,   // =
  Comma,
  Block,
  Break,
  Continue,
  Define,
  Else,
  End,
  If,
  Range,
  Template,
  With,
  Error,  // text holds the message; lexing stops here
  Eof,
};

struct Token {
  Tok kind;
  bool spaceBefore = false;  // separated from the previous token by white space
  std::uint32_t pos = 0;     // byte offset in the file
  std::string_view text;     // the token's source text (for Text: after trimming)
  std::string message;       // for Error only
};

// Always ends with an Eof or Error token.
std::vector<Token> Lex(std::string_view source);

}  // namespace pw::tmpl::detail
