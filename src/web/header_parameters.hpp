// Header values made of a token and parameters, such as Content-Type's
// `multipart/form-data; boundary=y` and Content-Disposition's `form-data; name="x"`.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pw::web {

// The leading token in lower case and the parameters, in order, with their names in lower
// case; quoted values unquoted. `valid` is false (and no parameters are kept) when the
// parameters do not parse.
struct HeaderValue {
  std::string token;
  std::vector<std::pair<std::string, std::string>> parameters;
  bool valid = true;

  // The value of the first parameter named `name` (in lower case); null when there is none.
  const std::string* Parameter(std::string_view name) const;
};

HeaderValue ParseHeaderValue(std::string_view text);

}  // namespace pw::web
