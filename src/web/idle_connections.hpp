// A connection between two requests, and the connections of one I/O thread that wait for
// their next request. Thousands of customers may keep a connection open: a waiting one holds
// its socket, its addresses and its place in a list, and nothing of the request it served
// (no buffer, parser, response, stream or coroutine). Only for a moment right after a
// response (kBriefWait) does a connection keep its read buffer and coroutine, for a next
// request that follows at once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <string>

#include "web/server_state.hpp"
#include "web/wait_memory.hpp"

namespace pw::web {

class IdleConnections;

// One client's connection for its whole life, moved from wait to service and back.
struct KeptConnection : boost::intrusive::list_base_hook<> {
  // `slot` counts the connection in its client's share, until it ends.
  KeptConnection(boost::asio::ip::tcp::socket s, ServerState& st, IdleConnections& l,
                 ClientConnections::Slot slot = {});
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  boost::asio::ip::tcp::socket socket;
  ServerState& state;
  IdleConnections& idle;   // the list of the connection's own I/O thread
  std::string peer;        // the TCP peer's address
  std::string peerClient;  // the client's address when no proxy names another
  std::string remote;      // the client's address, for the log
  // The next request's head must have arrived by then (counted from the accept, then from
  // the end of each response).
  std::chrono::steady_clock::time_point readDeadline;
  // When the current wait ends: the read deadline, or the end of a brief wait.
  std::chrono::steady_clock::time_point waitEnds;
  bool briefWait = false;  // which of its thread's lists the connection waits in
  ClientConnections::Slot client;
  std::chrono::steady_clock::time_point accepted;
  // Until its first response, a stop leaves the connection its first request (see CloseAtStop).
  bool answered = false;
};

// How long a stop waits for the first request of a connection accepted just before it.
inline constexpr std::chrono::seconds kFirstRequestAtStop{1};

// How long a connection keeps its read buffer and coroutine after a response, waiting for a
// next request with a plain read (which costs no system call while nothing has come).
// Back-to-back requests (a page's assets, a busy client) are then served without setting
// the connection up again; after it, the connection waits as an idle one.
inline constexpr std::chrono::milliseconds kBriefWait{100};

// The waiting connections of one I/O thread, in two lists: brief waits and idle ones. Every
// wait in a list has the same length, so each list is oldest first and its oldest is the first
// to expire; one timer per list ends the waits whose time is up, by cancelling (not closing)
// their socket. Used on its own thread only.
class IdleConnections {
 public:
  // `waits` gives the memory of the idle connections' waits; it outlives the context's
  // pending work.
  IdleConnections(boost::asio::io_context& context, WaitMemory& waits)
      : waits_(waits), idle_(context), brief_(context) {}
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Waits until the connection's read deadline.
  void Add(KeptConnection& connection);
  // Waits until `connection.waitEnds`, at most kBriefWait from now.
  void AddBrief(KeptConnection& connection);
  // Does nothing for a connection that is not in a list.
  void Remove(KeptConnection& connection);
  // Ends the wait of every waiting connection (a stop): each is closed by its wait's end.
  void CloseAll();
  // The same at a stop, but for the connections that have had no response yet and were
  // accepted less than kFirstRequestAtStop ago: their clients may have sent a request already,
  // which a close would answer with a reset. A stop calls this until no connection is left.
  void CloseAtStop();
  // For the wait of a connection that waits for its next request's first bytes.
  WaitAllocator<void> Waits() const { return WaitAllocator<void>(waits_); }

 private:
  struct Queue {
    explicit Queue(boost::asio::io_context& context) : timer(context) {}
    void add(KeptConnection& connection);
    void arm();
    void expire();
    void cancelAll(bool atStop = false);
    boost::intrusive::list<KeptConnection> waiting;
    boost::asio::steady_timer timer;
    bool armed = false;
  };
  WaitMemory& waits_;
  Queue idle_;
  Queue brief_;
};

}  // namespace pw::web
