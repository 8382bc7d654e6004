// Small texts made from URLs: the scheme-and-host form that may be shown or logged, and whether
// a URL is one that credentials may be sent to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pw::url {

// "scheme://host[:port]" of a URL, the scheme in lower case; user information, path, query
// and fragment left out. None when the text is no URL.
std::optional<std::string> SchemeHostPort(std::string_view url);

// True for an https URL, and for an http URL whose host is a loopback address (127.0.0.0/8,
// "localhost", [::1]), where nothing crosses a network. Credentials and sessions go nowhere else.
bool SecureOrLoopback(std::string_view url);

}  // namespace pw::url
