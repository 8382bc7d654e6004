#include "support/html_escape.hpp"

#include <array>
#include <cstdint>
#include <cstring>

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

// Sixteen bytes compared at once (a vector of the compiler's, one SSE2 register on x86-64).
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kBlock = sizeof(Block);

// Whether the block starting at `p` holds a byte that `table` replaces.
bool holdsSpecial(const char* p, Nul nul) {
  Block b;
  std::memcpy(&b, p, kBlock);
  Block hit = (b == '&') | (b == '<') | (b == '>') | (b == '"') | (b == '\'');
  if (nul == Nul::Replace) hit |= (b == 0);
  std::uint64_t halves[2];
  std::memcpy(halves, &hit, kBlock);
  return (halves[0] | halves[1]) != 0;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, Nul nul) {
  const EntityTable& table = nul == Nul::Replace ? kReplaceNul : kKeepNul;
  // Runs without a special character are copied in one piece; most of a page's values have
  // none, and are passed over a block at a time.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % kBlock == 0) {
      while (text.size() - i >= kBlock && !holdsSpecial(text.data() + i, nul)) i += kBlock;
      if (i == text.size()) break;
    }
    std::string_view entity = table[static_cast<unsigned char>(text[i])];
    if (entity.empty()) continue;
    out.append(text.data() + start, i - start);
    out.append(entity);
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

std::string EscapedHTML(std::string_view text, Nul nul) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, nul);
  return out;
}

}  // namespace pw::html
