// Listening sockets, opened one way for the customers' listener, the metrics listener and the
// check that the ports are free: the error names the address and the step, as in
// "listen tcp :3000: bind: Address already in use".
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "support/result.hpp"

namespace pw::web {

// Opens, binds and sets listening `acceptor` on `address` (an IP literal; empty is every
// interface: IPv6 and IPv4 in one socket where the host has IPv6, IPv4 alone otherwise) and
// `port`. A port left in TIME_WAIT by a previous run is free.
Result<void> OpenListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address, unsigned short port);

// Whether a listener could be opened there now: one is opened and closed at once.
Result<void> ProbeListener(const std::string& address, unsigned short port);

}  // namespace pw::web
