#include "teams/markdown_escape.hpp"

#include "support/ascii.hpp"

namespace pw::teams {
namespace {

// Backslash escapes hold for ASCII punctuation only; these are markup wherever they stand. The
// braces are there because Teams expands {{DATE(...)}} and {{TIME(...)}} in a card's text.
constexpr std::string_view kAlwaysMarkup = "\\`*_[]()#<>~|{}";
// Markup only at the start of a line: a list item, or the underline of a heading.
constexpr std::string_view kLineStartMarkup = "-+=";

bool opensEntity(std::string_view rest) {
  return !rest.empty() && (rest.front() == '#' || ascii::IsAlnum(rest.front()));
}

}  // namespace

std::string EscapeMarkdown(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  bool lineStart = true;  // only spaces since the start of the line, at most three
  std::size_t indent = 0;
  bool number = false;  // digits alone since the start of the line
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool escaped = kAlwaysMarkup.find(c) != std::string_view::npos ||
                         (c == '&' && opensEntity(text.substr(i + 1))) ||
                         (lineStart && kLineStartMarkup.find(c) != std::string_view::npos) || (number && c == '.');
    if (escaped) out += '\\';
    out += c;
    if (c == '\n' || c == '\r') {
      lineStart = true;
      indent = 0;
      number = false;
    } else if (c == ' ' && lineStart && indent < 3) {
      ++indent;
    } else if (c >= '0' && c <= '9' && (lineStart || number)) {
      lineStart = false;
      number = true;
    } else {
      lineStart = false;
      number = false;
    }
  }
  return out;
}

std::string MarkdownLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF is one break
      out += "\n\n";
    } else if (c == '\n') {
      out += "\n\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace pw::teams
