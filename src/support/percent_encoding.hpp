// Percent-encoding (RFC 3986) of URL parts, and the decoding of url-encoded form text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pw::url {

// An unreserved character of URLs: a letter, a digit, "-", ".", "_" or "~".
constexpr bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Every byte that is neither an unreserved character (letters, digits, "-", ".", "_", "~")
// nor one of `alsoKept` is written as "%" and two upper-case hexadecimal digits.
std::string PercentEncode(std::string_view text, std::string_view alsoKept = {});

// A name or value as url-encoded form text: unreserved characters kept, a space written as "+",
// every other byte escaped as by PercentEncode.
std::string FormEncode(std::string_view text);

// A name or value of url-encoded form text: "+" is a space and "%" with two hexadecimal digits
// (in either case) one byte; every other byte stands for itself. None when an escape is malformed.
std::optional<std::string> DecodeFormComponent(std::string_view text);

}  // namespace pw::url
