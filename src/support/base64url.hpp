// Base64 with the URL- and file-safe alphabet ("-" and "_"), without padding: bytes made
// into text that a URL carries as it is.
#pragma once

#include <string>
#include <string_view>

namespace pw::base64url {

std::string Encode(std::string_view bytes);

}  // namespace pw::base64url
