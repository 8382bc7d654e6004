#include "web/http_types.hpp"

#include "support/ascii.hpp"

namespace pw::web {

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii::EqualsIgnoringCase(key, name)) return value;
  }
  return {};
}

void AddNosniff(HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "X-Content-Type-Options") return;
  }
  headers.emplace_back("X-Content-Type-Options", "nosniff");
}

Response PlainError(unsigned status, std::string_view text) {
  Response response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  response.body = std::string(text) + "\n";
  return response;
}

}  // namespace pw::web
