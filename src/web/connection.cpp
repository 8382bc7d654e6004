#include "web/connection.hpp"

#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <vector>

#include "support/log.hpp"
#include "web/request_head.hpp"

namespace pw::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

metrics::RequestKind requestKind(Route::Kind route, bool accountLink) {
  if (route == Route::Kind::Static) return metrics::RequestKind::Static;
  if (route != Route::Kind::Page) return metrics::RequestKind::Other;
  return accountLink ? metrics::RequestKind::AccountLink : metrics::RequestKind::Page;
}

// Serves the requests that follow one another without a wait; true when the connection waits
// for a next one. Everything a request needs lives in this frame and goes with it.
asio::awaitable<bool> serveRequests(KeptConnection& kept) {
  Connection connection(kept);
  bool keep = false;
  try {
    keep = co_await connection.Serve();
  } catch (const std::exception& e) {
    log::Println("[ERROR] http: uncaught exception serving", kept.remote + ":", e.what());
  }
  if (!keep) co_await connection.Close();
  co_return keep;
}

// The connection's loop. It is a stackless coroutine: its state is this small object, handed
// from one completion to the next, so that a connection waiting for a request holds no
// coroutine frame (thousands may wait), only its socket and its place in the list.
class ConnectionLoop : asio::coroutine {
 public:
  explicit ConnectionLoop(std::unique_ptr<KeptConnection> kept) : kept_(std::move(kept)) {}
  // The start, and the end of a wait for a request.
  void operator()(boost::system::error_code ec = {}) { run(!ec); }
  // The end of a run of requests: whether the connection waits for a next one.
  void operator()(const std::exception_ptr& failed, bool keep) { run(keep && !failed); }

 private:
  void run(bool go) {
    KeptConnection& kept = *kept_;
    BOOST_ASIO_CORO_REENTER(*this) {
      while (!kept.state.stopping) {
        // Only the socket is held until a request's first bytes arrive; the thread's list ends
        // the wait at the read time-out or a stop.
        kept.idle.Add(kept);
        BOOST_ASIO_CORO_YIELD kept.socket.async_wait(tcp::socket::wait_read,
                                                     asio::bind_allocator(kept.idle.Waits(), std::move(*this)));
        kept.idle.Remove(kept);
        if (!go || kept.state.stopping) break;
        BOOST_ASIO_CORO_YIELD asio::co_spawn(kept.socket.get_executor(), serveRequests(kept), std::move(*this));
        if (!go) break;
      }
    }
  }

  std::unique_ptr<KeptConnection> kept_;
};

}  // namespace

void RunConnection(std::unique_ptr<KeptConnection> kept) { ConnectionLoop(std::move(kept))(); }

Connection::Connection(KeptConnection& kept)
    : kept_(kept), state_(kept.state), stream_(std::move(kept.socket)), headMemory_(kept.state.headMemory.Open()) {
  // What a client sends without a line end (a head, a chunk-size line, a trailer) is refused
  // at its bound; this is the last guard, whatever the parser waits for.
  buffer_.max_size(state_.options.maxHeadBytes + kReadChunk);
}

asio::awaitable<bool> Connection::Serve() {
  bool more = co_await serveOne();
  bool idle = false;
  // (No break after a co_await in this loop: g++ 12 miscompiles it.)
  while (more && !idle && !state_.stopping) {
    kept_.readDeadline = Clock::now() + state_.options.readTimeout;
    // A pipelined request may already be here; otherwise the next one may follow at once.
    Next next = Next::Request;
    if (buffer_.size() == 0) next = co_await awaitBriefly();
    if (next == Next::Closed) co_return false;
    if (next == Next::Idle) {
      idle = true;
    } else {
      more = co_await serveOne();
    }
  }
  if (!idle || state_.stopping) co_return false;
  kept_.socket = stream_.release_socket();
  co_return true;
}

// Waits up to kBriefWait for the first bytes of a next request, with a read that costs no
// system call until they come, into the read buffer as it is.
asio::awaitable<Connection::Next> Connection::awaitBriefly() {
  std::string().swap(out_);
  kept_.socket = stream_.release_socket();
  kept_.waitEnds = std::min(Clock::now() + kBriefWait, kept_.readDeadline);
  kept_.idle.AddBrief(kept_);
  auto room = std::max<std::size_t>(kLeastRead, buffer_.capacity());
  auto [ec, n] = co_await kept_.socket.async_read_some(buffer_.prepare(room), kTupleAwaitable);
  kept_.idle.Remove(kept_);
  buffer_.commit(n);
  stream_.socket() = std::move(kept_.socket);
  if (n != 0) co_return Next::Request;
  if (ec == asio::error::operation_aborted && !state_.stopping) {
    state_.memoryFreed = true;  // the connection's buffers go when it waits as an idle one
    co_return Next::Idle;
  }
  co_return Next::Closed;  // the client has gone, or a stop
}

asio::awaitable<void> Connection::Close() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!bodyComplete_ && !peerEnded_) co_await lingerClose();
  stream_.socket().close(ec);
}

// Serves one request; false when the connection is to be closed.
asio::awaitable<bool> Connection::serveOne() {
  kind_ = metrics::RequestKind::Other;
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(state_.options.maxHeadBytes));
  parser.body_limit(boost::none);  // bodies are streamed to their reader, which sets its own limits
  Head read = co_await readHead(parser);
  headRead_ = Clock::now();
  if (read != Head::Whole) {
    co_await refuseHead(read);
    co_return false;
  }
  writeDeadline_ = Clock::now() + state_.options.writeTimeout;
  parser_ = &parser;
  bodyComplete_ = parser.is_done();
  auto chunkHeader = [this](std::uint64_t, beast::string_view extensions, beast::error_code& error) {
    checkChunkLine(extensions, error);
  };
  if (parser.chunked()) parser.on_chunk_header(chunkHeader);
  bool keepAlive = parser.get().keep_alive();
  http10_ = parser.get().version() < 11;

  Request request;
  if (!StrictHead(parser.get()) || !readRequest(parser.get(), request)) {
    co_await writeSimple(PlainError(400, "400 Bad Request"));
    co_return false;
  }
  bool head = parser.get().method() == http::verb::head;
  Route route = MatchRoute(request.path, request.rawQuery, request.hasQuery);
  kind_ = requestKind(route.kind, false);
  // The page reads the body it needs; the others' is dropped before they answer.
  if (route.kind != Route::Kind::Page) {
    Unread unread = co_await dropUnreadBody();
    if (unread == Unread::Failed) co_return false;
    if (unread == Unread::Close) keepAlive = false;
  }
  bool written = false;
  switch (route.kind) {
    case Route::Kind::Redirect: {
      Response response;
      response.status = 301;
      response.headers = {{"Location", route.location}};
      written = co_await write(response, head, keepAlive);
      break;
    }
    case Route::Kind::NotFound: written = co_await write(PlainError(404, "404 page not found"), head, keepAlive); break;
    case Route::Kind::Static: written = co_await writeStatic(request, route.rest, head, keepAlive); break;
    case Route::Kind::Page: written = co_await servePage(request, route.rest, head, keepAlive); break;
  }
  if (!written || !keepAlive || state_.stopping) co_return false;
  if (bodyComplete_) co_return true;
  Drain drained = co_await drainBody();
  co_return drained == Drain::Done;
}

bool Connection::readRequest(const Parser::value_type& message, Request& request) {
  request.method = std::string(message.method_string());
  std::string_view target = message.target();
  auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target) : boost::urls::parse_absolute_uri(target);
  if (!url) return false;
  request.path = url->path();
  request.hasQuery = url->has_query();
  request.rawQuery = url->encoded_query();
  request.headers.reserve(16);
  std::vector<std::string_view> forwardedFor;
  for (const auto& field : message) {
    request.headers.emplace_back(field.name_string(), field.value());
    std::string_view name = field.name_string();
    if (name.size() == 15 && ::strncasecmp(name.data(), "X-Forwarded-For", 15) == 0) {
      forwardedFor.push_back(field.value());
    }
  }
  // The client is named the same in every log line and counted the same by every limit.
  kept_.remote = forwardedFor.empty() ? kept_.peerClient : ClientAddress(kept_.peer, forwardedFor, *state_.Trusted());
  request.remote = kept_.remote;
  request.deadline = writeDeadline_;
  return true;
}

// The request body as the page asks for it, at most once.
class Connection::Body final : public BodySource {
 public:
  explicit Body(Connection& connection) : connection_(connection) {}
  // A reader that fails in any way (its sink throws, say) ends the read, and so does a body
  // whose framing is refused (answered 400 at once): the page goes on without the body, and
  // the connection closes after it without another response.
  asio::awaitable<void> ReadBody(BodySink& sink) override {
    if (read_) co_return;
    read_ = true;
    try {
      failed_ = !co_await connection_.readBody(sink);
    } catch (const std::exception& e) {
      log::Println("[ERROR] http: uncaught exception serving", connection_.kept_.remote + ":", e.what());
      failed_ = true;
    }
  }
  bool Abandoned() const override {
    return failed_ || Clock::now() >= connection_.writeDeadline_ || (!read_ && connection_.peerClosed());
  }
  bool Failed() const { return failed_; }
  bool Read() const { return read_; }

 private:
  Connection& connection_;
  bool read_ = false;
  bool failed_ = false;
};

// A body that nobody read: a malformed one is answered 400, a long one is not read at all
// and costs the connection, and one that the client sends only on our word (100-continue) is
// never asked for.
asio::awaitable<Connection::Unread> Connection::dropUnreadBody() {
  if (bodyComplete_) co_return Unread::Keep;
  if (expectsContinue()) co_return Unread::Close;
  Drain drained = co_await drainBody();
  if (drained == Drain::Malformed) {
    co_await writeSimple(PlainError(400, "400 Bad Request"));
    co_return Unread::Failed;
  }
  if (drained == Drain::Failed) co_return Unread::Failed;
  co_return drained == Drain::TooLong ? Unread::Close : Unread::Keep;
}

// The page runs here, on the connection's thread, awaiting its peers; it decides alone what a
// request may spend. Clears `keepAlive` when the response closes the connection.
asio::awaitable<bool> Connection::servePage(const Request& request, const std::string& id, bool head, bool& keepAlive) {
  Body body(*this);
  Response response = co_await state_.page.Serve(request, id, body);
  // The body's end is unknown after its reader failed: the connection cannot go on.
  if (body.Failed()) co_return false;
  // Too late for this response: the connection closes without it.
  if (Clock::now() >= writeDeadline_) co_return false;
  kind_ = requestKind(Route::Kind::Page, response.accountLink);
  // A service too busy to serve sheds the connection too.
  if (response.status == 503) keepAlive = false;
  if (!body.Read()) {
    // A refusal goes out at once: a flood leaves no backlog of bodies to read.
    if (response.status >= 400 && !bodyComplete_) {
      keepAlive = false;
    } else {
      Unread unread = co_await dropUnreadBody();
      if (unread == Unread::Failed) co_return false;
      if (unread == Unread::Close) keepAlive = false;
    }
  }
  co_return co_await write(response, head, keepAlive);
}

}  // namespace pw::web
