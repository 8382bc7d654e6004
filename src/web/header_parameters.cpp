/*
 * Splits a header value into its token and parameters in one pass from left to right. One
 * malformed parameter drops them all but keeps the token. Parameter compares names exactly and so
 * relies on the parser having lower-cased them.
 */
#include "web/header_parameters.hpp"

#include <algorithm>

#include "support/ascii.hpp"

namespace pw::web {

const std::string* HeaderValue::Parameter(std::string_view name) const {
  for (const auto& [n, v] : parameters) {
    if (n == name) return &v;
  }
  return nullptr;
}

HeaderValue ParseHeaderValue(std::string_view text) {
  HeaderValue out;
  // Without a ";" this is npos: the token takes the whole text and the loop never runs.
  std::size_t i = text.find(';');
  out.token = ascii::ToLower(ascii::TrimBlanks(text.substr(0, i)));
  auto fail = [&out] {
    out.valid = false;
    out.parameters.clear();
    return out;
  };
  // Each turn starts with `i` on a ";" and each branch must leave it on the next one or at the
  // end.
  while (i < text.size()) {
    ++i;  // past ';'
    while (i < text.size() && ascii::IsBlank(text[i])) ++i;
    if (i >= text.size()) break;
    if (text[i] == ';') continue;
    // The "=" must come before the next ";": in "a; b; c=d" the parameter "b" fails the parse.
    std::size_t eq = text.find_first_of("=;", i);
    if (eq == std::string_view::npos || text[eq] != '=') return fail();
    std::string name = ascii::ToLower(ascii::TrimBlanks(text.substr(i, eq - i)));
    if (name.empty()) return fail();
    i = eq + 1;
    while (i < text.size() && ascii::IsBlank(text[i])) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      bool closed = false;
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          value.push_back(text[++i]);
        } else if (text[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value.push_back(text[i]);
        }
      }
      if (!closed) return fail();
      while (i < text.size() && ascii::IsBlank(text[i])) ++i;
      if (i < text.size() && text[i] != ';') return fail();
    } else {
      std::size_t end = std::min(text.find(';', i), text.size());
      value = std::string(ascii::TrimBlanks(text.substr(i, end - i)));
      // An unquoted value must not be empty, whereas a quoted "" is accepted.
      if (value.empty()) return fail();
      i = end;
    }
    out.parameters.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace pw::web
