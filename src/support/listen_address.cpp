#include "support/listen_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace pw::net {

std::optional<unsigned short> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

bool IsAddressLiteral(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  std::string copy(text);  // inet_pton wants a terminated string
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, copy.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = ParsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets are for IPv6 only
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address without brackets leaves the port in doubt
  }
  if (!IsAddressLiteral(host)) return std::nullopt;
  return ListenAddress{std::string(host), *port};
}

std::string ShowListenAddress(std::string_view address, unsigned short port) {
  std::string shown;
  if (address.find(':') != std::string_view::npos) {
    shown = "[" + std::string(address) + "]";
  } else {
    shown = address;
  }
  return shown + ":" + std::to_string(port);
}

}  // namespace pw::net
