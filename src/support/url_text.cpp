#include "support/url_text.hpp"

#include <boost/url/parse.hpp>

#include "support/ascii.hpp"

namespace pw::url {

std::optional<std::string> SchemeHostPort(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::nullopt;
  std::string text = ascii::ToLower(parsed->scheme());
  text += "://";
  text += parsed->encoded_host_and_port();
  return text;
}

bool SecureOrLoopback(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const std::string scheme = ascii::ToLower(parsed->scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: return parsed->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: return parsed->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: return ascii::ToLower(parsed->host()) == "localhost";
    default: return false;
  }
}

}  // namespace pw::url
