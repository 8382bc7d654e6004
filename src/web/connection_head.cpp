// Request heads: read a part at a time, each growth of the read buffer taken from the heads'
// memory budget before it is made, and checked for folded lines as the parser takes them.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <string_view>

#include "web/connection.hpp"
#include "web/request_head.hpp"

namespace pw::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

// How long a client waits before it tries again when heads have taken their whole budget.
constexpr const char* kBusyRetryAfter = "5";

}  // namespace

// The head is read until it is whole or the read deadline passes. Once it is whole, its
// reservation goes back (the parser holds the head now), and so does a buffer grown by a long
// head, down to what it still holds of a body or of a next request; the write time-out begins.
asio::awaitable<Connection::Head> Connection::readHead(Parser& parser) {
  kind_ = metrics::RequestKind::Other;  // until the request is routed
  parser.header_limit(static_cast<std::uint32_t>(state_.options.maxHeadBytes));
  parser.body_limit(boost::none);  // bodies are streamed to their reader, which sets its own limits
  stream_.expires_at(kept_.readDeadline);
  Head read = buffer_.size() != 0 ? parseHeld(parser) : Head::Unfinished;
  while (read == Head::Unfinished) {
    read = co_await readMoreHead();
    if (read == Head::Unfinished) read = parseHeld(parser);
  }
  stream_.expires_never();
  headMemory_.Resize(0);
  if (buffer_.capacity() > kHeadAllowance) buffer_.shrink_to_fit();
  headRead_ = Clock::now();
  writeDeadline_ = headRead_ + state_.options.writeTimeout;
  if (read != Head::Whole) co_return read;
  parser_ = &parser;
  bodyComplete_ = parser.is_done();
  if (parser.chunked()) parser.on_chunk_header(chunkLine_);
  http10_ = parser.get().version() < 11;
  co_return read;
}

// One read more of an unfinished head, as Beast's own read makes it.
asio::awaitable<Connection::Head> Connection::readMoreHead() {
  std::size_t room = beast::read_size(buffer_, kReadChunk);
  if (room == 0) co_return Head::TooLong;
  if (!holdRoom(room)) co_return Head::NoMemory;
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), kTupleAwaitable);
  buffer_.commit(n);
  // The client has gone, has ended its side within the head, or the read time-out has passed.
  if (ec) co_return Head::Gone;
  co_return Head::Unfinished;
}

// Gives the parser what the buffer holds. The parser takes the request line and whole header
// lines only, each with what continues it: a fold never straddles two parts.
Connection::Head Connection::parseHeld(Parser& parser) {
  beast::error_code ec;
  std::size_t taken = parser.put(buffer_.data(), ec);
  bool folded = Folded(std::string_view(static_cast<const char*>(buffer_.data().data()), taken));
  buffer_.consume(taken);
  if (ec == http::error::header_limit) return Head::TooLong;
  if (folded || (ec && ec != http::error::need_more)) return Head::Malformed;
  return ec ? Head::Unfinished : Head::Whole;
}

// The read buffer is to make room for `room` more bytes: what it will then hold beyond its
// allowance is taken from the heads' budget first. False, and nothing taken, when the budget
// has not that much left.
bool Connection::holdRoom(std::size_t room) {
  std::size_t held = buffer_.size();
  std::size_t capacity = buffer_.capacity();
  // The buffer grows, when it must, to twice what it holds or to what it must hold if more.
  if (room > capacity - held) capacity = std::min(buffer_.max_size(), std::max(2 * held, held + room));
  return headMemory_.Resize(capacity > kHeadAllowance ? capacity - kHeadAllowance : 0);
}

// The answer to a head that is not served, if any: the connection closes after it.
asio::awaitable<Connection::End> Connection::refuseHead(Head head) {
  if (head == Head::Gone) co_return End::Close;
  dropReceived();
  if (head == Head::TooLong) co_return co_await refuse(PlainError(431, "431 Request Header Fields Too Large"));
  if (head == Head::Malformed) co_return co_await refuse(PlainError(400, "400 Bad Request"));
  Response busy = PlainError(503, "503 Service Unavailable: the server is busy; try again in a few seconds");
  busy.headers.emplace_back("Retry-After", kBusyRetryAfter);
  co_return co_await refuse(std::move(busy));
}

// What the client has sent and was not read is dropped, as far as it has come: a connection
// closed with bytes unread is reset, and its client could lose the answer with it.
void Connection::dropReceived() {
  std::array<char, 4096> chunk;
  for (std::size_t dropped = 0; dropped < kReadChunk;) {
    ssize_t n = ::recv(stream_.socket().native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace pw::web
