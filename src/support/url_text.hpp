// Small texts made from URLs: the scheme-and-host form that may be shown or logged, and
// percent-encoding of a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pw::url {

// "scheme://host[:port]" of a URL, the scheme in lower case; user information, path, query
// and fragment left out. None when the text is no URL.
std::optional<std::string> SchemeHostPort(std::string_view url);

// Every byte that is neither an unreserved character (letters, digits, "-", ".", "_", "~")
// nor one of `alsoKept` is written as "%" and two upper-case hexadecimal digits.
std::string PercentEncode(std::string_view text, std::string_view alsoKept = {});

}  // namespace pw::url
