// The rules a request head follows here beyond what the parser checks: one Host (none only in
// HTTP/1.0), no folded header line, and a body framed by its length or by `chunked` alone.
// Heads that a proxy in front could read otherwise than this server are refused.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string_view>

namespace pw::web {

// True when `head`, bytes of a request head as they were read, holds a folded line: a line
// that begins with a blank and continues the header before it. The parser joins such lines
// without a word, so a fold is found in the bytes it took.
bool Folded(std::string_view head);

// True when the parsed head follows the rules on Host and Transfer-Encoding.
bool StrictHead(const boost::beast::http::request_header<>& head);

}  // namespace pw::web
