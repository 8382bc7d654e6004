// Url-encoded text ("a=1&b=2"), as in query strings and "application/x-www-form-urlencoded"
// bodies: "+" is a space, %XX one byte, in names and values; a pair holding ";" or a malformed
// escape is dropped; a pair without "=" has the empty value; empty pairs ("&&") give nothing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/percent_encoding.hpp"

namespace pw::page {

// Calls `visit(name, value)` for each pair of `text`, in order, both decoded.
template <class Visit>
void ForEachURLEncodedPair(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto name = url::DecodeFormComponent(pair.substr(0, eq));
    if (!name) continue;
    auto value = url::DecodeFormComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    visit(std::move(*name), std::move(*value));
  }
}

// The pairs of `text`, decoded, in order.
std::vector<std::pair<std::string, std::string>> ParseURLEncoded(std::string_view text);

}  // namespace pw::page
