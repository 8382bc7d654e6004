// The values of literals as the lexer found them: quoted and raw strings, character
// constants and numbers, with the language's escapes and number forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "template/detail/value.hpp"

namespace pw::tmpl::detail {

// The text of a "quoted" (escapes decoded) or `raw` string token; none when an escape is invalid.
std::optional<std::string> Unquote(std::string_view token);

// The code point of a character constant such as 'a', '\n' or 'é'.
std::optional<std::int64_t> CharValue(std::string_view token);

// A number literal: integers are int (with 0x, 0o, 0b and leading-0 octal forms), anything
// with a fraction or exponent is float64. None, with `error` set, for a malformed or too large one.
std::optional<Value> NumberValue(std::string_view token, std::string& error);

}  // namespace pw::tmpl::detail
