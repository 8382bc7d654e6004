// One customer connection: it waits for a request holding only its socket (a KeptConnection in
// its thread's list), then serves it and those that follow at once (a Connection: reads a
// request's head, routes it to a redirect, a static file or the page, writes the response), and
// waits again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "metrics/metrics.hpp"
#include "support/memory_budget.hpp"
#include "web/idle_connections.hpp"
#include "web/router.hpp"
#include "web/static_reply.hpp"

namespace pw::web {

// The connection's whole life, on its own I/O thread: waits, holding as little as it can, until
// its next request begins to arrive, serves it and those that follow at once, and waits again;
// closes the connection at a stop, at the read time-out, when the client has gone or when a
// response asks for it. Returns at once; the connection goes on in the thread's handlers.
void RunConnection(std::unique_ptr<KeptConnection> kept);

// A connection while it serves: from the first bytes of a request to the moment it waits as an
// idle connection again, or closes.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  enum class End { Idle, Close };

  // The first bytes of a request have arrived on `kept`'s socket, which the connection takes.
  explicit Connection(KeptConnection& kept);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection's loop: waits for a request, reads its head, routes it, serves it, writes
  // the response, and begins again. A connection that waits as an idle one holds no coroutine
  // frame (thousands may wait): Run then returns Idle with the socket back in `kept`, and the
  // first bytes of the next request begin a new Run.
  boost::asio::awaitable<End> Run();
  // Ends the connection: its side is shut down, and what the client still sends is read and
  // dropped for a moment first when the last body was not read whole.
  boost::asio::awaitable<void> Close();

 private:
  class Body;
  // Every response goes out in the file server's shape: a head and a body in memory, or a
  // head and then the segments of a file.
  using Reply = StaticReply;
  enum class Drain { Done, TooLong, Malformed, Failed };
  // How reading a head ended; Unfinished while it goes on.
  enum class Head { Whole, Unfinished, Gone, TooLong, Malformed, NoMemory };
  enum class Wait { Request, Idle, Closed };
  enum class Unread { Keep, Close, Failed };
  static constexpr std::size_t kLeastRead = 512;
  // The most that one read takes in: the read buffer never holds more than the head's bound
  // and one read.
  static constexpr std::size_t kReadChunk = 64 * 1024;
  // A chunk-size line with its extensions, without its line end.
  static constexpr std::size_t kChunkLineLimit = 4 * 1024;

  // connection.cpp: the request loop and what it serves.
  boost::asio::awaitable<Wait> waitForRequest();
  bool readRequest(const Parser::value_type& message, Request& request);
  Reply serveStatic(const Request& request, const std::string& path) const;
  boost::asio::awaitable<Unread> dropUnread(const Body& body, Route::Kind route, unsigned status);
  boost::asio::awaitable<Unread> dropUnreadBody();
  // connection_head.cpp: request heads.
  boost::asio::awaitable<Head> readHead(Parser& parser);
  boost::asio::awaitable<Head> readMoreHead();
  Head parseHeld(Parser& parser);
  bool holdRoom(std::size_t room);
  boost::asio::awaitable<End> refuseHead(Head head);
  void dropReceived();
  // connection_body.cpp: request bodies.
  bool peerClosed();
  bool expectsContinue() const;
  boost::asio::awaitable<bool> readBody(BodySink& sink);
  boost::asio::awaitable<Drain> drainBody();
  boost::asio::awaitable<boost::system::error_code> readBodyPart();
  void checkChunkLine(boost::beast::string_view extensions, boost::system::error_code& ec) const;
  std::size_t framingRoom() const;
  boost::asio::awaitable<void> lingerClose();
  // connection_write.cpp: responses.
  static Reply replyOf(Response response);
  void composeHead(const Reply& reply, bool keepAlive);
  boost::asio::awaitable<bool> write(const Reply& reply, bool head, bool keepAlive);
  boost::asio::awaitable<End> refuse(Response response);

  KeptConnection& kept_;
  ServerState& state_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  MemoryBudget::Reservation headMemory_;  // what buffer_ holds of an unfinished head beyond its allowance
  std::string out_;                       // the response head (and a small body) being written
  Parser* parser_ = nullptr;
  // Checks each chunk-size line as the parser takes it; the parser holds it by reference.
  struct ChunkLine {
    Connection* connection;
    void operator()(std::uint64_t, boost::beast::string_view extensions, boost::system::error_code& ec) const {
      connection->checkChunkLine(extensions, ec);
    }
  } chunkLine_{this};
  metrics::RequestKind kind_ = metrics::RequestKind::Other;  // what the response being written answers
  bool arrived_ = true;                                      // a request's first bytes are waiting to be read
  bool http10_ = false;
  bool bodyComplete_ = true;
  bool peerEnded_ = false;  // a read met the end of what the client sends
  Clock::time_point writeDeadline_;
  Clock::time_point headRead_;  // when the head of the request being served was read
};

}  // namespace pw::web
