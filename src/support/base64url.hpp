// base64url without padding (RFC 4648, section 5): the alphabet of JWTs and of signed links.
#pragma once

#include <string>
#include <string_view>

namespace pw {

std::string Base64UrlEncode(std::string_view bytes);

}  // namespace pw
