#include "web/idle_connections.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace pw::web {
namespace {

class NoPage final : public PageHandler {
 public:
  boost::asio::awaitable<Response> Serve(const Request&, std::string_view, BodySource&) const override {
    co_return Response{200, {}, ""};
  }
};

// A connection waiting for its first bytes from a client that has sent none; `ended` is set
// once its wait ends.
struct Waiting {
  Waiting(boost::asio::io_context& context, ServerState& state, IdleConnections& idle) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    client = ends[1];
    boost::asio::ip::tcp::socket socket(context);
    socket.assign(boost::asio::ip::tcp::v4(), ends[0]);
    kept = std::make_unique<KeptConnection>(std::move(socket), state, idle);
  }
  ~Waiting() { ::close(client); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  void Wait() {
    kept->idle.Add(*kept);
    kept->socket.async_wait(boost::asio::ip::tcp::socket::wait_read, [this](boost::system::error_code) {
      ended = true;
      kept->idle.Remove(*kept);
    });
  }
  std::unique_ptr<KeptConnection> kept;
  int client = -1;
  bool ended = false;
};

// A client may have sent its first request as the stop began: a close would answer it with a
// reset. Connections that have had a response are the client's to open again.
TEST(idle_connections, a_stop_leaves_a_new_connection_a_moment_for_its_first_request) {
  boost::asio::io_context context{1};
  WaitMemory waits;
  IdleConnections idle(context, waits);
  static NoPage page;
  ServerOptions options;
  ServerState state(options, page);

  std::vector<std::unique_ptr<Waiting>> connections;
  for (int i = 0; i < 3; ++i) connections.push_back(std::make_unique<Waiting>(context, state, idle));
  Waiting& fresh = *connections[0];
  Waiting& answered = *connections[1];
  Waiting& waitedLong = *connections[2];
  answered.kept->answered = true;
  waitedLong.kept->accepted -= kFirstRequestAtStop + std::chrono::milliseconds(1);
  for (auto& connection : connections) connection->Wait();

  idle.CloseAtStop();
  context.poll();
  EXPECT_FALSE(fresh.ended);
  EXPECT_TRUE(answered.ended);
  EXPECT_TRUE(waitedLong.ended);

  fresh.kept->accepted -= kFirstRequestAtStop;  // the next round of the stop, a moment later
  idle.CloseAtStop();
  context.poll();
  EXPECT_TRUE(fresh.ended);
}

}  // namespace
}  // namespace pw::web
