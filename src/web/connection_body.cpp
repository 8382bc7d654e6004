// Request bodies: streamed to the page that reads them, read and dropped when nobody does.
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "support/ascii.hpp"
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
  return ascii::EqualsIgnoringCase(parser_->get()[http::field::expect], "100-continue");
}

// Streams the body into the sink until it is whole or the read time-out passes. A body whose
// framing is refused is answered 400 here, and gives false.
asio::awaitable<bool> Connection::readBody(BodySink& sink) {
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
    bool malformed = false;
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = chunk.get();
      body.size = kChunk;
      beast::error_code ec = co_await readBodyPart();
      if (ec == http::error::need_buffer) ec = {};
      sink.Feed(std::string_view(chunk.get(), kChunk - parser_->get().body().size));
      if (ec) {
        malformed =
            ec.category() == beast::error_code(http::error::bad_chunk).category() && ec != http::error::partial_message;
        break;
      }
    }
    *active = false;
    guard.cancel();
    bodyComplete_ = parser_->is_done();
    if (malformed) {
      co_await refuse(PlainError(400, "400 Bad Request"));
      co_return false;
    }
    if (!bodyComplete_) co_return true;
  }
  sink.Finish();
  co_return true;
}

// Reads and drops a body that nobody reads, so that the next request can follow; a body
// longer than kDrainLimit is left unread.
asio::awaitable<Connection::Drain> Connection::drainBody() {
  if (peerEnded_) co_return Drain::Failed;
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
    beast::error_code ec = co_await readBodyPart();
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

// Reads until the parser has filled the body's buffer, has the whole message, or fails. One
// read at a time, so that what the parser waits for (a chunk-size line, the trailer) is
// measured as it grows: a client that never ends a line costs a bounded buffer and a 400.
asio::awaitable<beast::error_code> Connection::readBodyPart() {
  parser_->eager(true);
  for (;;) {
    beast::error_code ec;
    while (buffer_.size() != 0 && !parser_->is_done()) {
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec == http::error::need_more) break;
      if (ec) co_return ec;  // need_buffer included: the body's buffer is full
    }
    if (parser_->is_done()) co_return beast::error_code();
    std::size_t room = beast::read_size(buffer_, kReadChunk);
    if (ec == http::error::need_more) {
      std::size_t left = framingRoom();
      if (left == 0) co_return http::error::bad_chunk;
      room = std::min(room, left);
    }
    if (room == 0) co_return http::error::buffer_overflow;
    auto [error, n] = co_await stream_.async_read_some(buffer_.prepare(room), kTupleAwaitable);
    buffer_.commit(n);
    if (error == asio::error::eof) {
      // A body cut by the connection's end is a partial message. Nothing more can be read:
      // a read now would wait for the time-out.
      peerEnded_ = true;
      parser_->put_eof(ec);
      co_return ec ? ec : beast::error_code(http::error::partial_message);
    }
    if (error) co_return error;
  }
}

// A chunk-size line that came whole: its hex digits (with any number of leading zeros) stand
// just before its extensions in the read buffer.
void Connection::checkChunkLine(beast::string_view extensions, beast::error_code& ec) const {
  const char* first = static_cast<const char*>(buffer_.data().data());
  const char* start = extensions.data();
  if (start >= first && start <= first + buffer_.size()) {
    while (start > first && std::isxdigit(static_cast<unsigned char>(start[-1]))) --start;
  }
  if (static_cast<std::size_t>(extensions.data() - start) + extensions.size() > kChunkLineLimit) {
    ec = http::error::bad_chunk;
  }
}

// The parser waits for the rest of a chunk-size line, or of the trailer after the last one:
// how much more of it may come, none once it has passed its bound. Reads are cut to that, so
// that neither grows past its bound in a read either.
std::size_t Connection::framingRoom() const {
  std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (held.starts_with("\r\n")) held.remove_prefix(2);  // the end of the chunk before
  constexpr std::size_t kLine = kChunkLineLimit + 2;    // with its line end
  // The last chunk's line has come whole when its end is there: the trailer follows.
  std::size_t bound = held.substr(0, kLine).find('\n') == std::string_view::npos ? kLine : state_.options.maxHeadBytes;
  return held.size() < bound ? bound - held.size() : 0;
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
