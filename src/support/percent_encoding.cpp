#include "support/percent_encoding.hpp"

#include <algorithm>

#include "support/ascii.hpp"

namespace pw::url {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii::ToLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string PercentEncode(std::string_view text, std::string_view alsoKept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto kept = [&](char byte) { return IsUnreserved(byte) || alsoKept.find(byte) != std::string_view::npos; };
  std::string out;
  out.reserve(text.size());
  // Kept bytes go over in runs, one append each: most texts (ids, field lists) are one run.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = i;
    while (run < text.size() && kept(text[run])) ++run;
    out.append(text.substr(i, run - i));
    if (run == text.size()) break;
    auto c = static_cast<unsigned char>(text[run]);
    const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(escape, 3);
    i = run + 1;
  }
  return out;
}

std::string FormEncode(std::string_view text) {
  std::string out = PercentEncode(text, " ");
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

std::optional<std::string> DecodeFormComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace pw::url
