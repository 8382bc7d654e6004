// A connection between two requests, and the connections of one I/O thread that wait for
// their next request. Thousands of customers may keep a connection open: a waiting one holds
// its socket, its addresses and its place in a list, and nothing of the request it served
// (no buffer, parser, response, stream or coroutine).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <string>

#include "web/server_state.hpp"

namespace pw::web {

class IdleConnections;

// One client's connection for its whole life, moved from wait to service and back.
struct KeptConnection : boost::intrusive::list_base_hook<> {
  KeptConnection(boost::asio::ip::tcp::socket s, ServerState& st, IdleConnections& l);
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  boost::asio::ip::tcp::socket socket;
  ServerState& state;
  IdleConnections& idle;  // the list of the connection's own I/O thread
  std::string peer;       // the TCP peer's address
  std::string remote;     // the client's address, for the log
  // The next request's head must have arrived by then.
  std::chrono::steady_clock::time_point readDeadline;
};

// The waiting connections of one I/O thread, oldest first (every wait has the same read
// time-out, so the oldest is the first to expire). One timer closes those whose time is up.
// Used on its own thread only.
class IdleConnections {
 public:
  explicit IdleConnections(boost::asio::io_context& context) : timer_(context) {}
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  void Add(KeptConnection& connection);
  // Does nothing for a connection that is not in the list.
  void Remove(KeptConnection& connection);
  // Ends the wait of every waiting connection (a stop): each is closed by its wait's end.
  void CloseAll();

 private:
  void arm();
  void expire();

  boost::intrusive::list<KeptConnection> waiting_;
  boost::asio::steady_timer timer_;
  bool armed_ = false;
};

}  // namespace pw::web
