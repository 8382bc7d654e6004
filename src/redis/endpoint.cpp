#include "redis/endpoint.hpp"

#include <boost/url/parse.hpp>

#include "support/ascii.hpp"

namespace pw::redis {

std::string Endpoint::Shown() const {
  std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return shown + ":" + std::to_string(port) + "/" + std::to_string(db);
}

Result<Endpoint> ParseURL(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return Error{"is no URL"};
  const boost::urls::url_view& url = *parsed;
  if (!ascii::EqualsIgnoringCase(url.scheme(), "redis")) {
    // TLS (rediss://) would need hiredis's SSL part, which the adapter does not drive.
    return Error{"does not begin with redis://"};
  }
  if (url.host_type() == boost::urls::host_type::none || url.encoded_host().empty()) return Error{"names no host"};
  if (url.has_query() || url.has_fragment()) return Error{"has a query or a fragment"};
  Endpoint endpoint;
  endpoint.host = url.host_address();
  if (url.has_port()) {
    auto port = ascii::ParseNumber<unsigned long>(url.port());
    if (!port || *port == 0 || *port > 65535) return Error{"has a port that is not from 1 to 65535"};
    endpoint.port = static_cast<unsigned short>(*port);
  }
  if (url.has_userinfo()) {
    endpoint.user = url.user();
    endpoint.password = url.password();  // none: it comes from elsewhere (REDIS_PASSWORD_FILE)
  }
  std::string_view path = url.encoded_path();
  if (!path.empty() && path != "/") {
    auto db = ascii::ParseNumber<unsigned long>(path.substr(1));
    if (!db || *db > 1'000'000) return Error{"has a database that is not a number"};
    endpoint.db = static_cast<unsigned>(*db);
  }
  return endpoint;
}

}  // namespace pw::redis
