#include "support/html_escape.hpp"

#include <array>

namespace pw::html {
namespace {

using EntityTable = std::array<std::string_view, 256>;

constexpr EntityTable entities(Nul nul) {
  EntityTable t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  t['\''] = "&#39;";
  if (nul == Nul::Replace) t['\0'] = "\xEF\xBF\xBD";
  return t;
}

constexpr EntityTable kKeepNul = entities(Nul::Keep);
constexpr EntityTable kReplaceNul = entities(Nul::Replace);

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, Nul nul) {
  const EntityTable& table = nul == Nul::Replace ? kReplaceNul : kKeepNul;
  // Runs without a special character are copied in one piece.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity = table[static_cast<unsigned char>(text[i])];
    if (entity.empty()) continue;
    out.append(text.data() + start, i - start);
    out.append(entity);
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

std::string Escaped(std::string_view text, Nul nul) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, nul);
  return out;
}

}  // namespace pw::html
