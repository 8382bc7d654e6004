#include "web/listener.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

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

}  // namespace pw::web
