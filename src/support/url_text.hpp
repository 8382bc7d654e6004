// Small texts made from URLs: the scheme-and-host form that may be shown or logged, whether
// a URL is one that credentials may be sent to, and the host that a connection goes to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pw::url {

// "scheme://host[:port]" of a URL as libcurl reads it to connect, the scheme in lower case and
// the port only when the URL names one; user information, path, query and fragment left out.
// None when libcurl takes the text for no URL. Whatever a log line or an instance URL names is
// then the host that a connection goes to.
std::optional<std::string> SchemeHostPort(std::string_view url);

// True for an https URL, and for an http URL whose host is a loopback address (127.0.0.0/8,
// "localhost", [::1]), where nothing crosses a network. Credentials and sessions go nowhere else.
// The URL is read as libcurl reads it to connect, so the host checked is the host connected
// ("http://127.0.0.1.nip.io/" names a host to look up, not a loopback address).
bool SecureOrLoopback(std::string_view url);

// True when both URLs, read as libcurl reads them, have the same scheme, host and port (a
// port left out is the scheme's own). False when either is no URL.
bool SameOrigin(std::string_view a, std::string_view b);

// The host of an absolute URL as libcurl, which connects, reads it: in lower case, without a
// final dot, an IPv6 address in brackets. None when libcurl takes the text for no URL.
std::optional<std::string> Host(std::string_view url);

}  // namespace pw::url
