// Guesses the content type of a body nobody labelled, from its first bytes,
// the way browsers would sniff it, so that we can label it for them instead.
#pragma once

#include <cstddef>
#include <string_view>

namespace pw::web {

// How many leading bytes SniffContentType looks at; callers need read no more.
inline constexpr std::size_t kSniffLength = 512;

// The content type of a body from its first bytes (only the first kSniffLength count):
// HTML, XML, PDF, PostScript, text with a byte order mark, common image, audio, video,
// font and archive formats, WebAssembly; otherwise "text/plain; charset=utf-8" when no
// byte looks binary, else "application/octet-stream". The text is static.
std::string_view SniffContentType(std::string_view firstBytes);

}  // namespace pw::web
