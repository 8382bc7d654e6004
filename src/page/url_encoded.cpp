#include "page/url_encoded.hpp"

namespace pw::page {

std::vector<std::pair<std::string, std::string>> ParseURLEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  ForEachURLEncodedPair(
      text, [&pairs](std::string name, std::string value) { pairs.emplace_back(std::move(name), std::move(value)); });
  return pairs;
}

}  // namespace pw::page
