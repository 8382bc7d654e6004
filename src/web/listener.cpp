#include "web/listener.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/listen_address.hpp"

namespace pw::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

}  // namespace

Result<void> OpenListener(tcp::acceptor& acceptor, const std::string& address, unsigned short port) {
  std::string where = "listen tcp " + net::ShowListenAddress(address, port);
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (!address.empty()) {
    endpoint = tcp::endpoint(asio::ip::make_address(address, ec), port);
    if (ec) return Error{where + ": " + ec.message()};
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return Error{where + ": socket: " + ec.message()};
  } else {
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
      acceptor.open(endpoint.protocol(), ec);
      if (ec) return Error{where + ": socket: " + ec.message()};
    }
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error{where + ": bind: " + ec.message()};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{where + ": listen: " + ec.message()};
  return {};
}

Result<void> ProbeListener(const std::string& address, unsigned short port) {
  asio::io_context context;
  tcp::acceptor acceptor(context);
  return OpenListener(acceptor, address, port);
}

Result<PassedListeners> SortPassedSockets(std::vector<service_manager::PassedSocket> passed, bool metricsWanted) {
  PassedListeners sorted;
  // A launcher run by hand (systemd-socket-activate without --fdname) names nothing: its one
  // socket can only be meant for the customers.
  bool lone = passed.size() == 1;
  for (service_manager::PassedSocket& socket : passed) {
    if (socket.name == "http" || (lone && socket.name == "unknown")) {
      sorted.http.push_back(std::move(socket.fd));
    } else if (socket.name == "metrics") {
      if (!metricsWanted) {
        return Error{
            "a socket named \"metrics\" comes from systemd, but METRICS_ADDRESS is not set: set it, or stop "
            "and disable the metrics socket unit"};
      }
      sorted.metrics.push_back(std::move(socket.fd));
    } else {
      return Error{"socket " + std::to_string(socket.fd.Get()) + " from systemd is named \"" + socket.name +
                   "\": its unit names it http for the customers or metrics for the metrics listener "
                   "(FileDescriptorName=)"};
    }
  }
  if (!passed.empty() && sorted.http.empty()) {
    return Error{
        "the sockets from systemd hold none for the customers: its unit names it http (FileDescriptorName=http)"};
  }
  return sorted;
}

Result<void> AdoptListener(tcp::acceptor& acceptor, UniqueFd fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Error{"socket " + std::to_string(fd.Get()) + " from systemd: " + std::strerror(errno)};
  }
  tcp protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  int number = fd.Get();
  boost::system::error_code ec;
  acceptor.assign(protocol, fd.Get(), ec);
  if (ec) return Error{"socket " + std::to_string(number) + " from systemd: " + ec.message()};
  fd.Release();
  return {};
}

std::optional<net::ListenAddress> ListeningAddress(int fd) {
  tcp::endpoint endpoint;
  auto length = static_cast<socklen_t>(endpoint.capacity());
  if (::getsockname(fd, endpoint.data(), &length) != 0) return std::nullopt;
  endpoint.resize(length);
  return net::ListenAddress{endpoint.address().to_string(), endpoint.port()};
}

std::string ShowListening(int fd) {
  std::optional<net::ListenAddress> where = ListeningAddress(fd);
  return where ? net::ShowListenAddress(where->address, where->port) : "socket " + std::to_string(fd);
}

}  // namespace pw::web
