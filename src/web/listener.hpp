// Listening sockets, opened one way for the customers' listener, the metrics listener and the
// check that the ports are free: the error names the address and the step, as in
// "listen tcp :3000: bind: Address already in use". Or taken from systemd, whose socket
// units hold them across restarts.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/listen_address.hpp"
#include "support/result.hpp"
#include "support/service_manager.hpp"
#include "support/unique_fd.hpp"

namespace pw::web {

// Opens, binds and sets listening `acceptor` on `address` (an IP literal; empty is every
// interface: IPv6 and IPv4 in one socket where the host has IPv6, IPv4 alone otherwise) and
// `port`. A port left in TIME_WAIT by a previous run is free.
Result<void> OpenListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address, unsigned short port);

// Whether a listener could be opened there now: one is opened and closed at once.
Result<void> ProbeListener(const std::string& address, unsigned short port);

// The listening sockets that systemd passed, by their use.
struct PassedListeners {
  std::vector<UniqueFd> http;     // the customers'
  std::vector<UniqueFd> metrics;  // the metrics listener's
};

// Sorts the passed sockets by their names: "http" for the customers' listener, "metrics" for
// the metrics listener, and a lone socket without a name ("unknown", from a launcher that
// names none) for the customers'. Refused, with the reason: any other name, a metrics socket
// when no metrics listener is wanted (METRICS_ADDRESS unset), and sockets without one for the
// customers. None passed: none of either.
Result<PassedListeners> SortPassedSockets(std::vector<service_manager::PassedSocket> passed, bool metricsWanted);

// Takes over a listening socket that systemd holds: `acceptor` owns this process's descriptor
// of it. Closing that descriptor leaves the socket listening in systemd's hands, and the
// connections that come meanwhile wait in its queue for the next process.
Result<void> AdoptListener(boost::asio::ip::tcp::acceptor& acceptor, UniqueFd fd);

// Where the listening socket `fd` listens; none when the system cannot say.
std::optional<net::ListenAddress> ListeningAddress(int fd);

// The same as the log writes it: "127.0.0.1:3000", "[::]:3000".
std::string ShowListening(int fd);

}  // namespace pw::web
