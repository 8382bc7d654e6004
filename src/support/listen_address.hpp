// The forms of the listening settings: a TCP port, an IP address literal, and "address:port"
// (an IPv6 address in brackets there, as in URLs).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pw::net {

// A decimal port from 1 to 65535, digits only.
std::optional<unsigned short> ParsePort(std::string_view text);

// True for an IPv4 literal in dotted-quad form or an IPv6 literal (no brackets, no zone).
bool IsAddressLiteral(std::string_view text);

struct ListenAddress {
  std::string address;  // the literal, without brackets
  unsigned short port = 0;
};

// "127.0.0.1:9464" or "[::1]:9464"; none for anything else.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// The address as the log writes it: "127.0.0.1:9464", "[::1]:9464", or ":3000" for every interface.
std::string ShowListenAddress(std::string_view address, unsigned short port);

}  // namespace pw::net
