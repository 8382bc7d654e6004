// Request bodies: streamed to the page that reads them, read and dropped when nobody does.
#include <strings.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>

#include "web/connection.hpp"

namespace pw::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

// A body that nobody asked for is read and dropped up to this size to keep the connection;
// a longer one costs the connection instead.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;

}  // namespace

// True when the client has closed its connection, or it has failed; bytes still waiting to
// be read (a body, a next request) hide a close.
bool Connection::peerClosed() {
  char byte;
  ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool Connection::expectsContinue() const {
  std::string_view expect = parser_->get()[http::field::expect];
  return expect.size() == 12 && ::strncasecmp(expect.data(), "100-continue", 12) == 0;
}

// Streams the body into the sink until it is whole or the read time-out passes.
asio::awaitable<void> Connection::readBody(BodySink& sink) {
  if (!bodyComplete_) {
    auto active = std::make_shared<bool>(true);
    asio::steady_timer guard(co_await asio::this_coro::executor);
    guard.expires_at(kept_.readDeadline);
    // Cancelling (not closing) keeps the socket for the response.
    guard.async_wait([active, this](beast::error_code ec) {
      if (!ec && *active) {
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
      }
    });
    if (expectsContinue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream_, asio::buffer(kContinue), kTupleAwaitable);
    }
    auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = chunk.get();
      body.size = kChunk;
      auto [ec, n] = co_await http::async_read(stream_, buffer_, *parser_, kTupleAwaitable);
      if (ec == http::error::need_buffer) ec = {};
      sink.Feed(std::string_view(chunk.get(), kChunk - parser_->get().body().size));
      if (ec) break;
    }
    *active = false;
    guard.cancel();
    bodyComplete_ = parser_->is_done();
    if (!bodyComplete_) co_return;
  }
  sink.Finish();
}

// Reads and drops a body that nobody reads, so that the next request can follow; a body
// longer than kDrainLimit is left unread.
asio::awaitable<Connection::Drain> Connection::drainBody() {
  auto length = parser_->content_length_remaining();
  if (length && *length > kDrainLimit) co_return Drain::TooLong;
  stream_.expires_at(kept_.readDeadline);
  auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  std::uint64_t dropped = 0;
  Drain result = Drain::Done;
  while (!parser_->is_done()) {
    auto& body = parser_->get().body();
    body.data = chunk.get();
    body.size = kChunk;
    auto [ec, n] = co_await http::async_read(stream_, buffer_, *parser_, kTupleAwaitable);
    dropped += kChunk - parser_->get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      bool framing =
          ec.category() == beast::error_code(http::error::bad_chunk).category() && ec != http::error::partial_message;
      result = framing ? Drain::Malformed : Drain::Failed;
      break;
    }
    if (dropped > kDrainLimit) {
      result = Drain::TooLong;
      break;
    }
  }
  stream_.expires_never();
  bodyComplete_ = parser_->is_done();
  co_return result;
}

// A client still sending a body that we did not read would see its connection reset, and
// could lose the response with it: what it sends is read and dropped for a moment first.
asio::awaitable<void> Connection::lingerClose() {
  stream_.expires_after(std::chrono::seconds(1));
  auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  for (std::size_t dropped = 0; dropped < kLingerLimit;) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk.get(), kChunk), kTupleAwaitable);
    if (ec) break;
    dropped += n;
  }
  stream_.expires_never();
}

}  // namespace pw::web
