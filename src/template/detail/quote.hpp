// Go-style quoted literals, as %q prints strings and characters and as error messages
// show names: escapes for control characters, invalid bytes as \x.., the rest as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pw::tmpl::detail {

// A double-quoted literal with Go's escapes; with `backquoteIfPossible` (%#q) a `raw` literal
// instead when the text has no back quote, control character or invalid byte.
void AppendQuoted(std::string& out, std::string_view s, bool backquoteIfPossible = false);

// One code point inside a quoted literal; `quote` is the delimiter that needs escaping.
void AppendQuotedRune(std::string& out, std::int32_t r, char quote);

}  // namespace pw::tmpl::detail
