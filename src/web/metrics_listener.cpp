#include "web/metrics_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/listen_address.hpp"
#include "support/log.hpp"
#include "web/client_connections.hpp"
#include "web/client_key.hpp"
#include "web/listener.hpp"

namespace pw::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A scraper sends a short request as soon as it has connected and reads one text; anything
// bigger or slower is not one. The listener's connections have a bound of their own, so that
// it never takes the descriptors of the customers' listener. No one client may hold them all
// (the probes of a load balancer must get through): it holds a few at most, each for a bounded
// number of requests and closed once idle for the read time-out.
constexpr std::chrono::seconds kReadTimeout{2};
constexpr std::chrono::seconds kWriteTimeout{10};
constexpr std::uint32_t kHeadLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 8 * 1024;
constexpr std::size_t kMaxConnections = 16;
constexpr std::size_t kConnectionsPerClient = 4;
constexpr unsigned kRequestsPerConnection = 100;
// The read buffer holds a whole request and some of the next: a line that never ends (in a
// chunked body, say) stops there.
constexpr std::size_t kBufferLimit = 4 * (kHeadLimit + kBodyLimit);

struct Listener {
  explicit Listener(MetricsEndpoint e) : endpoint(std::move(e)) {}
  MetricsEndpoint endpoint;
  asio::io_context context{1};
  std::vector<tcp::acceptor> acceptors;  // made in full before the first accept
  std::size_t connections = 0;           // used on the listener's thread only
  ClientConnections clients{kConnectionsPerClient};
};

void plainText(http::response<http::string_body>& response, http::status status, std::string text) {
  response.result(status);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(text);
}

http::response<http::string_body> answer(const Listener& listener, const http::request<http::string_body>& request) {
  http::response<http::string_body> response;
  response.version(11);
  response.keep_alive(request.keep_alive());
  std::string_view target = request.target();
  std::string_view path = target.substr(0, target.find('?'));  // a query, which some scrapers add, is ignored
  bool probe = path == "/healthz" || path == "/readyz";
  if (path != "/metrics" && !probe) {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "404 page not found\n";
  } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET, HEAD");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "405 method not allowed\n";
  } else if (path == "/healthz") {
    plainText(response, http::status::ok, "ok\n");
  } else if (path == "/readyz") {
    std::optional<std::string> why = listener.endpoint.notReady ? listener.endpoint.notReady() : std::nullopt;
    if (why) {
      plainText(response, http::status::service_unavailable, *why + "\n");
    } else {
      plainText(response, http::status::ok, "ready\n");
    }
  } else {
    response.result(http::status::ok);
    response.set(http::field::content_type, listener.endpoint.contentType);
    response.body() = listener.endpoint.body();
  }
  response.prepare_payload();
  // HEAD: the head that GET would have, its Content-Length included, and no body.
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

// `slot`, kept in the coroutine's frame, counts the connection in its client's share until it ends.
asio::awaitable<void> serve(Listener& listener, tcp::socket socket, [[maybe_unused]] ClientConnections::Slot slot) {
  struct Counted {  // counted by the accept
    std::size_t& connections;
    ~Counted() { --connections; }
  } counted{listener.connections};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(kBufferLimit);
  for (unsigned served = 1;; ++served) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(kReadTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (ec) break;
    http::response<http::string_body> response = answer(listener, parser.get());
    if (served == kRequestsPerConnection) response.keep_alive(false);
    bool keepAlive = response.keep_alive();
    stream.expires_after(kWriteTimeout);
    std::tie(ec, n) = co_await http::async_write(stream, response, tuple_awaitable);
    if (ec || !keepAlive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept(Listener& listener, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec) {
      // Metrics are not worth ending the service for: a passing failure is waited out.
      asio::steady_timer pause(listener.context, std::chrono::milliseconds(100));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    if (listener.connections >= kMaxConnections) {
      socket.close(ec);
      continue;
    }
    tcp::endpoint peer = socket.remote_endpoint(ec);
    std::optional<ClientConnections::Slot> slot;
    if (!ec) slot = listener.clients.Take(ClientKey(peer.address().to_string()));
    if (!slot) {
      socket.close(ec);
      continue;
    }
    ++listener.connections;
    asio::co_spawn(listener.context, serve(listener, std::move(socket), std::move(*slot)), asio::detached);
  }
}

}  // namespace

Result<void> ServeMetrics(MetricsEndpoint endpoint) {
  std::vector<UniqueFd> passed = std::move(endpoint.passed);
  auto listener = std::make_unique<Listener>(std::move(endpoint));
  if (passed.empty()) {
    listener->acceptors.emplace_back(listener->context);
    if (auto opened = OpenListener(listener->acceptors.back(), listener->endpoint.address, listener->endpoint.port);
        !opened) {
      return opened;
    }
  }
  for (UniqueFd& fd : passed) {
    listener->acceptors.emplace_back(listener->context);
    std::string where = ShowListening(fd.Get());
    if (auto adopted = AdoptListener(listener->acceptors.back(), std::move(fd)); !adopted) return adopted;
    log::Println("[INFO] metrics listening on " + where + ", a socket from systemd");
  }
  // The listener lives as long as the process: the thread serving it is never joined.
  Listener* serving = listener.release();
  for (tcp::acceptor& acceptor : serving->acceptors) {
    asio::co_spawn(serving->context, accept(*serving, acceptor), asio::detached);
  }
  std::thread([serving] { serving->context.run(); }).detach();
  return {};
}

}  // namespace pw::web
