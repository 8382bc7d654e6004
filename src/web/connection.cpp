#include "web/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "support/ascii.hpp"
#include "support/log.hpp"
#include "web/request_head.hpp"
#include "web/static_files.hpp"

namespace pw::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

void waitAsIdle(std::unique_ptr<KeptConnection> kept);

// A run of requests, from the first bytes after an idle wait to the next idle wait or the
// close. Everything a request needs lives in this frame and goes with it.
asio::awaitable<void> serveRun(std::unique_ptr<KeptConnection> kept) {
  Connection::End end = Connection::End::Close;
  {
    Connection connection(*kept);
    try {
      end = co_await connection.Run();
    } catch (const std::exception& e) {
      log::Error("[ERROR] http: uncaught exception serving", kept->remote + ":", e.what());
    }
    if (end == Connection::End::Close) co_await connection.Close();
  }
  if (end == Connection::End::Idle) waitAsIdle(std::move(kept));
}

// Thousands of connections may wait for their next request: a waiting one holds no coroutine
// frame, only its socket and its place in the thread's list, which ends the wait at the read
// time-out or a stop. The wait's memory comes from the thread's own slots (WaitMemory).
void waitAsIdle(std::unique_ptr<KeptConnection> kept) {
  KeptConnection& waiting = *kept;
  waiting.idle.Add(waiting);
  auto arrived = [kept = std::move(kept)](boost::system::error_code ec) mutable {
    kept->idle.Remove(*kept);
    // The connection closes as it goes; at a stop, one that has had no response yet is still
    // given the request that woke it.
    if (ec || (kept->state.stopping && kept->answered)) return;
    auto executor = kept->socket.get_executor();
    asio::co_spawn(executor, serveRun(std::move(kept)), asio::detached);
  };
  waiting.socket.async_wait(tcp::socket::wait_read, asio::bind_allocator(waiting.idle.Waits(), std::move(arrived)));
}

metrics::RequestKind requestKind(const Route& route, std::string_view method) {
  switch (route.kind) {
    case Route::Kind::Static: return metrics::RequestKind::Static;
    case Route::Kind::Page:
      return IsAccountLink(method, route.rest) ? metrics::RequestKind::AccountLink : metrics::RequestKind::Page;
    case Route::Kind::Redirect:
    case Route::Kind::NotFound: break;
  }
  return metrics::RequestKind::Other;
}

Response redirect(std::string location) {
  Response response;
  response.status = 301;
  response.headers = {{"Location", std::move(location)}};
  return response;
}

}  // namespace

void RunConnection(std::unique_ptr<KeptConnection> kept) { waitAsIdle(std::move(kept)); }

Connection::Connection(KeptConnection& kept)
    : kept_(kept), state_(kept.state), stream_(std::move(kept.socket)), headMemory_(kept.state.headMemory.Open()) {
  // What a client sends without a line end (a head, a chunk-size line, a trailer) is refused
  // at its bound; this is the last guard, whatever the parser waits for.
  buffer_.max_size(state_.options.maxHeadBytes + kReadChunk);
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
      log::Error("[ERROR] http: uncaught exception serving", connection_.kept_.remote + ":", e.what());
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

asio::awaitable<Connection::End> Connection::Run() {
  for (;;) {
    // A request may be here already (pipelined, or the one that woke the connection) or follow
    // at once; otherwise the connection waits as an idle one, and this run ends.
    Wait wait = co_await waitForRequest();
    if (wait != Wait::Request) co_return wait == Wait::Idle ? End::Idle : End::Close;

    Parser parser;
    Head read = co_await readHead(parser);
    if (read != Head::Whole) co_return co_await refuseHead(read);
    Request request;
    if (!readRequest(parser.get(), request)) co_return co_await refuse(PlainError(400, "400 Bad Request"));
    bool keepAlive = parser.get().keep_alive();
    bool head = parser.get().method() == http::verb::head;

    Route route = MatchRoute(request.path, request.rawQuery, request.hasQuery);
    kind_ = requestKind(route, request.method);
    // The page runs here, on the connection's thread, awaiting its peers; it reads what it
    // needs of the body and decides alone what a request may spend.
    Body body(*this);
    Reply reply;
    switch (route.kind) {
      case Route::Kind::Redirect: reply = replyOf(redirect(std::move(route.location))); break;
      case Route::Kind::NotFound: reply = replyOf(PlainError(404, "404 page not found")); break;
      case Route::Kind::Static: reply = serveStatic(request, route.rest); break;
      case Route::Kind::Page: reply = replyOf(co_await state_.page.Serve(request, route.rest, body)); break;
    }
    // The body's end is unknown after its reader failed, or the response comes too late: the
    // connection closes without it.
    if (body.Failed() || Clock::now() >= writeDeadline_) co_return End::Close;
    // A service too busy to serve sheds the connection too.
    if (reply.status == 503) keepAlive = false;
    Unread unread = co_await dropUnread(body, route.kind, reply.status);
    if (unread == Unread::Failed) co_return End::Close;
    if (unread == Unread::Close) keepAlive = false;

    // At a stop, the client learns that this was the connection's last response.
    if (state_.stopping) keepAlive = false;
    kept_.answered = true;
    if (!co_await write(reply, head, keepAlive) || !keepAlive) co_return End::Close;
    // The rest of a body that the page read in part, before the next request.
    if (!bodyComplete_ && co_await drainBody() != Drain::Done) co_return End::Close;
    kept_.readDeadline = Clock::now() + state_.options.readTimeout;
  }
}

// The next request's first bytes: those the buffer holds, those that woke the connection, or
// those that come within kBriefWait, read with a read that costs no system call until they
// come. Idle after that: the socket is back in `kept_`, for the connection to wait as an idle
// one, and its buffers go.
asio::awaitable<Connection::Wait> Connection::waitForRequest() {
  if (state_.stopping && kept_.answered) co_return Wait::Closed;
  if (std::exchange(arrived_, false) || buffer_.size() != 0) co_return Wait::Request;
  std::string().swap(out_);
  kept_.socket = stream_.release_socket();
  kept_.waitEnds = std::min(Clock::now() + kBriefWait, kept_.readDeadline);
  kept_.idle.AddBrief(kept_);
  auto room = std::max<std::size_t>(kLeastRead, buffer_.capacity());
  auto [ec, n] = co_await kept_.socket.async_read_some(buffer_.prepare(room), kTupleAwaitable);
  kept_.idle.Remove(kept_);
  buffer_.commit(n);
  if (ec == asio::error::operation_aborted && n == 0 && !state_.stopping) {
    state_.memoryFreed = true;  // the connection's buffers go when it waits as an idle one
    co_return Wait::Idle;
  }
  stream_.socket() = std::move(kept_.socket);
  // Nothing came: the client has gone, or a stop.
  co_return n != 0 ? Wait::Request : Wait::Closed;
}

asio::awaitable<void> Connection::Close() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!bodyComplete_ && !peerEnded_) co_await lingerClose();
  stream_.socket().close(ec);
}

// The request as the routes and the page see it; false for a head that is refused (400).
bool Connection::readRequest(const Parser::value_type& message, Request& request) {
  if (!StrictHead(message)) return false;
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
    if (ascii::EqualsIgnoringCase(field.name_string(), "X-Forwarded-For")) forwardedFor.push_back(field.value());
  }
  // The client is named the same in every log line and counted the same by every limit.
  kept_.remote = forwardedFor.empty() ? kept_.peerClient : ClientAddress(kept_.peer, forwardedFor, *state_.Trusted());
  request.remote = kept_.remote;
  request.deadline = writeDeadline_;
  return true;
}

Connection::Reply Connection::serveStatic(const Request& request, const std::string& path) const {
  StaticRequest query;
  query.method = request.method;
  query.path = path;
  query.rawQuery = request.rawQuery;
  query.ifModifiedSince = request.Header("If-Modified-Since");
  query.ifUnmodifiedSince = request.Header("If-Unmodified-Since");
  query.ifNoneMatch = request.Header("If-None-Match");
  query.ifMatch = request.Header("If-Match");
  query.ifRange = request.Header("If-Range");
  query.range = request.Header("Range");
  Reply reply = ServeStatic(state_.options.publicDir, query);
  AddNosniff(reply.headers);
  return reply;
}

// What nobody read of the body, before the response goes: the page's refusal goes out at once
// and closes (a flood leaves no backlog of bodies to read); any other body is dropped.
asio::awaitable<Connection::Unread> Connection::dropUnread(const Body& body, Route::Kind route, unsigned status) {
  if (body.Read()) co_return Unread::Keep;
  if (route == Route::Kind::Page && status >= 400 && !bodyComplete_) co_return Unread::Close;
  co_return co_await dropUnreadBody();
}

// A malformed body is answered 400, a long one is not read at all and costs the connection,
// and one that the client sends only on our word (100-continue) is never asked for.
asio::awaitable<Connection::Unread> Connection::dropUnreadBody() {
  if (bodyComplete_) co_return Unread::Keep;
  if (expectsContinue()) co_return Unread::Close;
  Drain drained = co_await drainBody();
  if (drained == Drain::Malformed) {
    co_await refuse(PlainError(400, "400 Bad Request"));
    co_return Unread::Failed;
  }
  if (drained == Drain::Failed) co_return Unread::Failed;
  co_return drained == Drain::TooLong ? Unread::Close : Unread::Keep;
}

}  // namespace pw::web
