#include "template/detail/quote.hpp"

#include "support/utf8.hpp"

namespace pw::tmpl::detail {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";

void appendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHexLower[(v >> shift) & 0xF]);
}

}  // namespace

void AppendQuotedRune(std::string& out, std::int32_t r, char quote) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (r == quote) {
    out.push_back('\\');
    out.push_back(quote);
  } else if (r < 0x20 || r == 0x7F) {
    appendHexEscape(out, 'x', static_cast<std::uint32_t>(r), 2);
  } else if (r >= 0x80 && r < 0xA0) {
    appendHexEscape(out, 'u', static_cast<std::uint32_t>(r), 4);
  } else {
    utf8::Append(out, r);
  }
}

void AppendQuoted(std::string& out, std::string_view s, bool backquoteIfPossible) {
  if (backquoteIfPossible) {
    bool plain = true;
    for (std::size_t i = 0; i < s.size() && plain;) {
      auto [r, len] = utf8::Decode(s, i);
      plain = r >= 0 && r != '`' && r != 0x7F && (r >= 0x20 || r == '\t') && r != 0xFEFF;
      i += len;
    }
    if (plain) {
      out.push_back('`');
      out.append(s);
      out.push_back('`');
      return;
    }
  }
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = utf8::Decode(s, i);
    if (r < 0) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendQuotedRune(out, r, '"');
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace pw::tmpl::detail
