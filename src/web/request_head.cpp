#include "web/request_head.hpp"

#include <boost/beast/core/string.hpp>

namespace pw::web {

namespace http = boost::beast::http;

bool Folded(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

bool StrictHead(const http::request_header<>& head) {
  std::size_t hosts = 0;
  std::size_t codings = 0;
  bool chunkedAlone = false;
  for (const auto& field : head) {
    if (field.name() == http::field::host) {
      ++hosts;
    } else if (field.name() == http::field::transfer_encoding) {
      ++codings;
      chunkedAlone = boost::beast::iequals(field.value(), "chunked");
    }
  }
  // Two Hosts may name two sites, one for a proxy in front and another for us.
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return false;
  // A body is framed by its length or by chunks, nothing else: any other coding, chunked listed
  // with others or twice, or chunks in HTTP/1.0 leave its end in doubt (a way to smuggle a
  // request past a proxy that reads it otherwise).
  return codings == 0 || (codings == 1 && chunkedAlone && head.version() >= 11);
}

}  // namespace pw::web
