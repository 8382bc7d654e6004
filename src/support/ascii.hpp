// ASCII text as protocols read it: letter case and the blanks (spaces and tabs) around values.
// Bytes outside ASCII are left as they are, whatever the locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace pw::ascii {

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ToLower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ToLower(c);
  return lowered;
}

constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLower(x) == ToLower(y); });
}

// A space or a tab: the optional whitespace around header values and list elements.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `text` without the spaces and tabs at either end; other whitespace (line ends) stays.
constexpr std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace pw::ascii
