#include "web/server.hpp"

#include <malloc.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "support/listen_address.hpp"
#include "support/log.hpp"
#include "support/metrics.hpp"
#include "support/service_manager.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"

namespace pw::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::buffer_body>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A body that nobody asked for is read and dropped up to this size to keep the connection;
// a longer one costs the connection instead.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;

const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[64];
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

class Connection;

struct Shared {
  Shared(const ServerOptions& o, const PageHandler& p) : options(o), page(p) {}
  const ServerOptions& options;
  const PageHandler& page;
  // Set once a stop was asked for: no new connection, no further request on a kept-alive one.
  std::atomic<bool> stopping{false};
  std::mutex connectionsMutex;
  std::unordered_set<Connection*> connections;
  // Page requests being served; see ServerOptions::maxPageFlows.
  std::atomic<std::size_t> pageFlows{0};
  // Set when a connection ends; see giveBackMemory.
  std::atomic<bool> connectionEnded{false};
};

class Connection {
 public:
  Connection(beast::tcp_stream stream, Shared& shared) : stream_(std::move(stream)), shared_(shared) {
    beast::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = endpoint.address().to_string();
    remote_ = ClientAddress(peer_, {}, TrustedProxies());
    std::lock_guard lock(shared_.connectionsMutex);
    shared_.connections.insert(this);
  }

  ~Connection() {
    ++*idleWaits_;
    std::lock_guard lock(shared_.connectionsMutex);
    shared_.connections.erase(this);
    shared_.connectionEnded = true;
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // On the connection's thread, during a stop: a connection that waits for its next request
  // is closed now; one that is serving finishes its response first.
  void closeIfIdle() {
    if (!idle_) return;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  asio::awaitable<void> Run() {
    try {
      // Two statements, not one condition: g++ 12 mishandles co_await under "&&".
      for (;;) {
        if (!co_await awaitRequest()) break;
        if (!co_await serveOne()) break;
      }
    } catch (const std::exception& e) {
      log::Println("http: panic serving", remote_ + ":", e.what());
    }
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!bodyComplete_) co_await lingerClose();
    stream_.socket().close(ec);
  }

  // A client still sending a body that we did not read would see its connection reset, and
  // could lose the response with it: what it sends is read and dropped for a moment first.
  asio::awaitable<void> lingerClose() {
    stream_.expires_after(std::chrono::seconds(1));
    auto chunk = std::make_unique<char[]>(kChunk);
    for (std::size_t dropped = 0; dropped < kLingerLimit;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk.get(), kChunk), tuple_awaitable);
      if (ec) break;
      dropped += n;
    }
    stream_.expires_never();
  }

 private:
  // Waits, holding as little as it can, until the next request's first bytes arrive; false
  // when the connection is to be closed (stop, time-out, the client gone). Thousands of
  // customers may keep a connection open: an idle one keeps no buffer, parser or response.
  asio::awaitable<bool> awaitRequest() {
    if (shared_.stopping) co_return false;
    readDeadline_ = Clock::now() + shared_.options.readTimeout;
    if (buffer_.size() != 0) co_return true;  // a pipelined request is already here
    buffer_.shrink_to_fit();
    std::string().swap(out_);
    idleTimer_.expires_at(readDeadline_);
    idleTimer_.async_wait([this, waits = idleWaits_, waiting = ++*idleWaits_](beast::error_code ec) {
      // A wait that ended since (a request came, the connection ended) must not touch it.
      if (!ec && waiting == *waits) {
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
      }
    });
    idle_ = true;
    auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_read, tuple_awaitable);
    idle_ = false;
    ++*idleWaits_;
    idleTimer_.cancel();
    co_return !ec && !shared_.stopping;
  }

  // Serves one request; false when the connection is to be closed.
  asio::awaitable<bool> serveOne() {
    kind_ = metrics::RequestKind::Other;
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(shared_.options.maxHeadBytes));
    parser.body_limit(boost::none);  // bodies are streamed to their reader, which sets its own limits
    stream_.expires_at(readDeadline_);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, tuple_awaitable);
    stream_.expires_never();
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await writeSimple(PlainError(431, "431 Request Header Fields Too Large"));
      } else if (ec.category() == beast::error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message) {
        co_await writeSimple(PlainError(400, "400 Bad Request"));
      }
      co_return false;
    }
    writeDeadline_ = Clock::now() + shared_.options.writeTimeout;
    parser_ = &parser;
    bodyComplete_ = parser.is_done();
    bool keepAlive = parser.get().keep_alive();
    http10_ = parser.get().version() < 11;

    // A request body is framed by its length or by chunks, nothing else: any other transfer
    // coding, or one in an HTTP/1.0 request, leaves its end in doubt (a way to smuggle a request).
    bool badCoding = !parser.get()[http::field::transfer_encoding].empty() && (!parser.chunked() || http10_);
    Request request;
    if (badCoding || !readRequest(parser.get(), request)) {
      co_await writeSimple(PlainError(400, "400 Bad Request"));
      co_return false;
    }
    bool head = parser.get().method() == http::verb::head;
    Route route = MatchRoute(request.path, request.rawQuery, request.hasQuery);
    bool flow = route.kind == Route::Kind::Page && shared_.page.RunsFlow(request, route.rest);
    kind_ = requestKind(route.kind, flow);
    if (!bodyComplete_ && !flow && expectsContinue()) {
      keepAlive = false;  // the client waits for our word before it sends a body nobody reads
    } else if (!bodyComplete_ && !flow) {
      // Nobody reads this body: it is read and dropped first, so that a malformed one is
      // answered 400; a long one is not read at all and costs the connection.
      Drain drained = co_await drainBody();
      if (drained == Drain::Malformed) {
        co_await writeSimple(PlainError(400, "400 Bad Request"));
        co_return false;
      }
      if (drained == Drain::Failed) co_return false;
      if (drained == Drain::TooLong) keepAlive = false;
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
      case Route::Kind::NotFound:
        written = co_await write(PlainError(404, "404 page not found"), head, keepAlive);
        break;
      case Route::Kind::Static:
        written = co_await writeStatic(request, route.rest, head, keepAlive);
        break;
      case Route::Kind::Page:
        written = co_await servePage(request, route.rest, flow, head, keepAlive);
        break;
    }
    if (!written || !keepAlive || shared_.stopping) co_return false;
    if (!bodyComplete_) co_return co_await drainBody() == Drain::Done;
    co_return true;
  }

  bool readRequest(const http::request<http::buffer_body>& message, Request& request) {
    request.method = std::string(message.method_string());
    std::string_view target = message.target();
    if (target.starts_with('/')) {
      auto url = boost::urls::parse_origin_form(target);
      if (!url) return false;
      request.path = url->path();
      request.hasQuery = url->has_query();
      request.rawQuery = url->encoded_query();
    } else {
      auto url = boost::urls::parse_absolute_uri(target);
      if (!url) return false;
      request.path = url->path();
      request.hasQuery = url->has_query();
      request.rawQuery = url->encoded_query();
    }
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
    remote_ = request.remote = ClientAddress(peer_, forwardedFor, shared_.options.trustedProxies);
    request.deadline = writeDeadline_;
    return true;
  }

  // The page's flow runs here, on the connection's thread, awaiting its peers.
  asio::awaitable<bool> servePage(const Request& request, const std::string& id, bool flow, bool head,
                                  bool keepAlive) {
    // A flow's client that sent its request and left at once (as in a flood) costs nothing.
    if (flow && peerClosed()) co_return false;
    // Beyond the bound the answer goes out at once, so that a flood leaves no backlog.
    if (flow && shared_.pageFlows.fetch_add(1) >= shared_.options.maxPageFlows) {
      shared_.pageFlows.fetch_sub(1);
      Response busy = shared_.page.Busy();
      busy.headers.emplace_back("Retry-After", std::to_string(BusyRetryAfter.count()));
      co_return co_await write(busy, head, false);
    }
    struct Admitted {
      std::atomic<std::size_t>* flows;
      ~Admitted() {
        if (flows) flows->fetch_sub(1);
      }
    } admitted{flow ? &shared_.pageFlows : nullptr};
    ConnectionBody body(*this);
    Response response = co_await shared_.page.Serve(request, id, body);
    // The body's end is unknown after its reader failed: the connection cannot go on.
    if (body.Failed()) co_return false;
    // Too late for this response: the connection closes without it.
    if (Clock::now() >= writeDeadline_) co_return false;
    co_return co_await write(response, head, keepAlive);
  }

  // The request body as the page asks for it, at most once.
  class ConnectionBody final : public BodySource {
   public:
    explicit ConnectionBody(Connection& connection) : connection_(connection) {}
    // A reader that fails in any way (its sink throws, say) ends the read: the page goes on
    // without the body, and the connection closes after it.
    asio::awaitable<void> ReadBody(BodySink& sink) override {
      if (read_) co_return;
      read_ = true;
      try {
        co_await connection_.readBody(sink);
      } catch (const std::exception& e) {
        log::Println("http: panic serving", connection_.remote_ + ":", e.what());
        failed_ = true;
      }
    }
    bool Abandoned() const override {
      return Clock::now() >= connection_.writeDeadline_ || (!read_ && connection_.peerClosed());
    }
    bool Failed() const { return failed_; }

   private:
    Connection& connection_;
    bool read_ = false;
    bool failed_ = false;
  };

  // True when the client has closed its connection, or it has failed; bytes still waiting to
  // be read (a body, a next request) hide a close.
  bool peerClosed() {
    char byte;
    ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // Streams the body into the sink until it is whole or the read time-out passes.
  asio::awaitable<void> readBody(BodySink& sink) {
    if (!bodyComplete_) {
      auto active = std::make_shared<bool>(true);
      asio::steady_timer guard(co_await asio::this_coro::executor);
      guard.expires_at(readDeadline_);
      // Cancelling (not closing) keeps the socket for the response.
      guard.async_wait([active, this](beast::error_code ec) {
        if (!ec && *active) {
          beast::error_code ignored;
          stream_.socket().cancel(ignored);
        }
      });
      if (expectsContinue()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream_, asio::buffer(kContinue), tuple_awaitable);
      }
      auto chunk = std::make_unique<char[]>(kChunk);
      while (!parser_->is_done()) {
        auto& body = parser_->get().body();
        body.data = chunk.get();
        body.size = kChunk;
        auto [ec, n] = co_await http::async_read(stream_, buffer_, *parser_, tuple_awaitable);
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

  bool expectsContinue() const {
    std::string_view expect = parser_->get()[http::field::expect];
    return expect.size() == 12 && ::strncasecmp(expect.data(), "100-continue", 12) == 0;
  }

  enum class Drain { Done, TooLong, Malformed, Failed };

  // Reads and drops a body that nobody reads, so that the next request can follow; a body
  // longer than kDrainLimit is left unread.
  asio::awaitable<Drain> drainBody() {
    auto length = parser_->content_length_remaining();
    if (length && *length > kDrainLimit) co_return Drain::TooLong;
    stream_.expires_at(readDeadline_);
    auto chunk = std::make_unique<char[]>(kChunk);
    std::uint64_t dropped = 0;
    Drain result = Drain::Done;
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = chunk.get();
      body.size = kChunk;
      auto [ec, n] = co_await http::async_read(stream_, buffer_, *parser_, tuple_awaitable);
      dropped += kChunk - parser_->get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        bool framing = ec.category() == beast::error_code(http::error::bad_chunk).category() &&
                       ec != http::error::partial_message;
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

  asio::awaitable<void> writeSimple(Response response) {
    writeDeadline_ = Clock::now() + shared_.options.writeTimeout;
    co_await write(response, false, false);
  }

  // The status line and the headers; the body length is declared when given. Header values
  // never carry a line break.
  void composeHead(unsigned status, const HeaderList& headers, std::optional<std::size_t> contentLength,
                   bool keepAlive) {
    metrics::CountRequest(kind_, status);
    out_.clear();
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(status);
    out_ += ' ';
    out_ += http::obsolete_reason(http::int_to_status(status));
    out_ += "\r\n";
    for (const auto& [name, value] : headers) {
      out_ += name;
      out_ += ": ";
      for (char c : value) {
        if (c != '\r' && c != '\n') out_ += c;
      }
      out_ += "\r\n";
    }
    out_ += "Date: ";
    out_ += httpDate();
    out_ += "\r\n";
    if (contentLength) {
      out_ += "Content-Length: ";
      out_ += std::to_string(*contentLength);
      out_ += "\r\n";
    }
    if (!keepAlive) {
      out_ += "Connection: close\r\n";
    } else if (http10_) {
      out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
  }

  // The whole response in one write.
  asio::awaitable<bool> write(const Response& response, bool head, bool keepAlive) {
    bool withBody = bodyAllowed(response.status);
    composeHead(response.status, response.headers,
                withBody ? std::optional<std::size_t>(response.body.size()) : std::nullopt, keepAlive);
    if (withBody && !head) out_ += response.body;
    stream_.expires_at(writeDeadline_);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_), tuple_awaitable);
    stream_.expires_never();
    co_return !ec;
  }

  asio::awaitable<bool> writeStatic(const Request& request, const std::string& path, bool head, bool keepAlive) {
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
    StaticReply reply = ServeStatic(shared_.options.publicDir, query);
    bool typed = std::any_of(reply.headers.begin(), reply.headers.end(),
                             [](const auto& header) { return header.first == "X-Content-Type-Options"; });
    if (!typed) reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (reply.segments.empty() && !reply.file.Valid()) {
      Response response{reply.status, std::move(reply.headers), std::move(reply.body)};
      co_return co_await write(response, head, keepAlive);
    }
    // A file: the head, then the file's bytes read piece by piece, never held whole.
    composeHead(reply.status, reply.headers, std::nullopt, keepAlive);
    stream_.expires_at(writeDeadline_);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_), tuple_awaitable);
    if (!ec && !head && bodyAllowed(reply.status)) {
      auto chunk = std::make_unique<char[]>(kChunk);
      for (const auto& segment : reply.segments) {
        if (ec) break;
        if (!segment.prefix.empty()) {
          std::tie(ec, n) = co_await asio::async_write(stream_, asio::buffer(segment.prefix), tuple_awaitable);
        }
        std::uint64_t offset = segment.offset;
        std::uint64_t left = segment.length;
        while (!ec && left > 0) {
          ssize_t got = ::pread(reply.file.Get(), chunk.get(), std::min<std::uint64_t>(left, kChunk),
                                static_cast<off_t>(offset));
          if (got <= 0) co_return false;  // the file changed under us: the response cannot be finished
          std::tie(ec, n) = co_await asio::async_write(stream_, asio::buffer(chunk.get(), static_cast<std::size_t>(got)),
                                                       tuple_awaitable);
          offset += static_cast<std::uint64_t>(got);
          left -= static_cast<std::uint64_t>(got);
        }
      }
      if (!ec && !reply.trailer.empty()) {
        std::tie(ec, n) = co_await asio::async_write(stream_, asio::buffer(reply.trailer), tuple_awaitable);
      }
    }
    stream_.expires_never();
    co_return !ec;
  }

  static metrics::RequestKind requestKind(Route::Kind route, bool accountLink) {
    if (route == Route::Kind::Static) return metrics::RequestKind::Static;
    if (route != Route::Kind::Page) return metrics::RequestKind::Other;
    return accountLink ? metrics::RequestKind::AccountLink : metrics::RequestKind::Page;
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  metrics::RequestKind kind_ = metrics::RequestKind::Other;  // what the response being written answers
  bool idle_ = false;
  asio::steady_timer idleTimer_{stream_.get_executor()};
  // Counts idle waits, so that a finished wait's time-out is told from the current one.
  std::shared_ptr<std::uint64_t> idleWaits_ = std::make_shared<std::uint64_t>(0);
  bool http10_ = false;
  std::string out_;  // the response head (and a small body) being written
  beast::flat_buffer buffer_;
  std::string peer_;    // the TCP peer's address
  std::string remote_;  // the client's address, for the log
  Parser* parser_ = nullptr;
  bool bodyComplete_ = true;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
};

asio::awaitable<void> runConnection(tcp::socket socket, Shared& shared) {
  Connection connection(beast::tcp_stream(std::move(socket)), shared);
  co_await connection.Run();
}

// One single-threaded io_context per I/O thread: a connection lives on one thread for its
// whole life, so it needs no strand and no thread wakes another to serve it.
class IoPool {
 public:
  explicit IoPool(std::size_t threads) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
    }
  }
  asio::io_context& first() { return *contexts_.front(); }
  asio::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }
  // Runs every context, the first on the calling thread, until stop().
  void run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([c = contexts_[i].get()] { c->run(); });
    contexts_.front()->run();
    for (auto& t : threads) t.join();
  }
  void stop() {
    for (auto& c : contexts_) c->stop();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::size_t next_ = 0;  // used by the accepting coroutine only
};

// An error in accepting (descriptors, buffers or memory running out, a firewall's refusal)
// passes or does not; either way the connections being served go on, so the service never
// ends for one. The error is logged at most once a second and waited out, the pause growing
// from 50 ms to 1 s while it lasts.
asio::awaitable<void> accept(tcp::acceptor& acceptor, Shared& shared, IoPool& pool) {
  constexpr std::chrono::milliseconds kFirstPause{50};
  constexpr std::chrono::milliseconds kLongestPause{1000};
  std::chrono::milliseconds pause{0};
  std::optional<Clock::time_point> lastLogged;
  asio::steady_timer timer(pool.first());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(pool.next(), tuple_awaitable);
    if (shared.stopping) co_return;
    if (ec == asio::error::connection_aborted) continue;  // a client that gave up in the queue
    if (ec) {
      auto now = Clock::now();
      if (!lastLogged || now - *lastLogged >= std::chrono::seconds(1)) {
        log::Println("[ERROR] accept tcp " + net::ShowListenAddress(shared.options.address, shared.options.port) + ":",
                     ec.message());
        lastLogged = now;
      }
      pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause);
      timer.expires_after(pause);
      co_await timer.async_wait(tuple_awaitable);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, runConnection(std::move(socket), shared), asio::detached);
  }
}

// What a burst of connections held (up to 64 KiB of head each, spread over the threads' heaps)
// goes back to the system once they have ended, instead of staying with the allocator: once a
// second at most, and only after connections have ended.
asio::awaitable<void> giveBackMemory(Shared& shared) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!shared.stopping) {
    tick.expires_after(std::chrono::seconds(1));
    co_await tick.async_wait(tuple_awaitable);
    if (shared.connectionEnded.exchange(false)) ::malloc_trim(0);
  }
}

// A first SIGTERM or SIGINT stops gracefully: no new connections, idle kept-alive ones closed,
// requests in flight answered (a customer whose choice is being written still gets the
// confirmation), then the process ends with status 0 within StopGrace. A second signal ends
// it at once.
asio::awaitable<void> stopOnSignal(asio::signal_set& signals, tcp::acceptor& acceptor, Shared& shared,
                                   IoPool& pool) {
  auto [ec, signal] = co_await signals.async_wait(tuple_awaitable);
  if (ec) co_return;
  log::Println("[INFO] stop requested by signal", signal, "- finishing the requests in flight");
  service_manager::NotifyStopping();
  shared.stopping = true;
  signals.async_wait([](beast::error_code error, int) {
    if (error) return;
    log::Println("[INFO] second signal: stopping at once");
    std::_Exit(1);
  });
  beast::error_code ignored;
  acceptor.close(ignored);
  auto deadline = Clock::now() + StopGrace;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(shared.connectionsMutex);
      if (shared.connections.empty()) break;
      for (Connection* connection : shared.connections) {
        asio::post(connection->executor(), [connection, &shared] {
          // The connection may have ended since: it is looked up again on its own thread.
          std::lock_guard again(shared.connectionsMutex);
          if (shared.connections.count(connection)) connection->closeIfIdle();
        });
      }
    }
    if (Clock::now() >= deadline) break;
    tick.expires_after(std::chrono::milliseconds(50));
    co_await tick.async_wait(tuple_awaitable);
  }
  pool.stop();
}

}  // namespace

std::string Serve(const ServerOptions& options, const PageHandler& page) {
  IoPool pool(options.ioThreads);
  auto& control = pool.first();  // the acceptor and the signals share the first thread
  tcp::acceptor acceptor(control);
  std::string where = "listen tcp " + net::ShowListenAddress(options.address, options.port);
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (!options.address.empty()) {
    endpoint = tcp::endpoint(asio::ip::make_address(options.address, ec), options.port);
    if (ec) return where + ": " + ec.message();
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return where + ": socket: " + ec.message();
  } else {
    // One socket for IPv6 and IPv4 where the host has IPv6; IPv4 alone otherwise.
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), options.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      acceptor = tcp::acceptor(control);
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), options.port);
      acceptor.open(endpoint.protocol(), ec);
      if (ec) return where + ": socket: " + ec.message();
    }
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return where + ": bind: " + ec.message();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return where + ": listen: " + ec.message();

  Shared shared(options, page);
  asio::signal_set signals(control, SIGINT, SIGTERM);
  asio::co_spawn(control, accept(acceptor, shared, pool), asio::detached);
  asio::co_spawn(control, stopOnSignal(signals, acceptor, shared, pool), asio::detached);
  asio::co_spawn(control, giveBackMemory(shared), asio::detached);
  service_manager::NotifyReady();
  pool.run();
  if (options.beforeExit) options.beforeExit();
  log::Println("[INFO] stopped");
  // Flows still waiting on a peer for an abandoned request are not waited for.
  std::_Exit(0);
}

}  // namespace pw::web
