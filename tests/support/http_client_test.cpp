#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <mutex>
#include <thread>

namespace pw::outbound {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// One request as it arrived on the wire.
struct RawRequest {
  std::string head;  // request line and header lines, up to and without the empty line
  std::string body;
  std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
};

// A listener on 127.0.0.1 on a thread of its own: it reads one request per connection, records
// it, answers with the bytes `answer` gives and closes. An empty answer holds the connection
// open without a word until the listener stops.
class Loopback {
 public:
  using Answer = std::function<std::string(const RawRequest& request, std::size_t index)>;

  explicit Loopback(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Loopback() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<RawRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) continue;
      timeval wait{5, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      RawRequest request = read(connection);
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        index = requests_.size();
        requests_.push_back(request);
      }
      std::string reply = answer_(request, index);
      if (reply.empty()) {
        while (!stop_) std::this_thread::sleep_for(10ms);
      }
      for (std::size_t sent = 0; sent < reply.size();) {
        ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client gave up, as it may on a reply too large
        sent += static_cast<std::size_t>(n);
      }
      ::close(connection);
    }
  }

  static RawRequest read(int connection) {
    std::string raw;
    char buffer[65536];
    std::size_t end;
    while ((end = raw.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return {raw, ""};
      raw.append(buffer, static_cast<std::size_t>(n));
    }
    RawRequest request{raw.substr(0, end), raw.substr(end + 4)};
    std::size_t length = 0;
    for (std::size_t at = 0; (at = request.head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      if (::strncasecmp(request.head.c_str() + at, "Content-Length:", 15) == 0) {
        length = std::stoul(request.head.substr(at + 15));
      }
    }
    while (request.body.size() < length) {
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
  }

  Answer answer_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
};

std::string reply(std::string_view statusLine, std::string_view body, std::string_view extraHeaders = "") {
  return "HTTP/1.1 " + std::string(statusLine) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extraHeaders) + "\r\n" + std::string(body);
}

// Every exchange is awaited on the multi handle of its loop's io_context, as in the service,
// where a page's I/O thread, the sign-in thread and the outbox's thread each have theirs. Two
// loops here share the transport and its pool of handles, so that a handle last run on one
// multi handle runs next on the other. Each loop (and its multi handle) lives as long as the
// process, as the service's do.
enum class Mode { PageLoop, OtherLoop };
Result<Reply> send(Mode mode, const OutgoingRequest& request) {
  static boost::asio::io_context page(1);
  static boost::asio::io_context other(1);
  boost::asio::io_context& loop = mode == Mode::PageLoop ? page : other;
  auto held = [](OutgoingRequest r) -> boost::asio::awaitable<std::optional<Result<Reply>>> {
    static const std::shared_ptr<Transport> transport = NewTransport();
    co_return co_await transport->SendAsync(r);
  };
  auto sent = boost::asio::co_spawn(loop, held(request), boost::asio::use_future);
  loop.restart();
  while (sent.wait_for(std::chrono::seconds(0)) != std::future_status::ready) loop.run_one();
  return *sent.get();
}
constexpr Mode kModes[] = {Mode::PageLoop, Mode::OtherLoop};

std::vector<std::string> headerLines(const RawRequest& request) {
  std::vector<std::string> lines;
  std::size_t at = request.head.find("\r\n");
  while (at != std::string::npos) {
    std::size_t next = request.head.find("\r\n", at + 2);
    lines.push_back(request.head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2));
    at = next;
  }
  return lines;
}

// libcurl sends "Accept: */*" on every request and "Expect: 100-continue" before a large body;
// the peers get only the headers we chose, and the body at once, whole.
TEST(http_client, sends_only_the_chosen_headers_and_the_body_whole) {
  Loopback peer([](const RawRequest&, std::size_t) { return reply("200 OK", "done", "Retry-After:  7 \r\n"); });
  std::string large(2 * 1024 * 1024, 'x');
  for (Mode mode : kModes) {
    OutgoingRequest request{
        "POST", peer.Url("/in?q=1"), {{"Content-Type", "application/json"}, {"X-Trace", "a b"}}, large};
    Result<Reply> sent = send(mode, request);
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(sent->status, 200u);
    EXPECT_EQ(sent->body, "done");
    EXPECT_FALSE(sent->readError);
    EXPECT_EQ(sent->retryAfter, "7");
  }
  for (const RawRequest& got : peer.Requests()) {
    EXPECT_EQ(got.requestLine(), "POST /in?q=1 HTTP/1.1");
    std::vector<std::string> lines = headerLines(got);
    EXPECT_THAT(lines, ::testing::UnorderedElementsAre("Host: 127.0.0.1:" + peer.Url("").substr(17),
                                                       "Content-Type: application/json", "X-Trace: a b",
                                                       "Content-Length: 2097152"));
    EXPECT_EQ(got.body.size(), large.size());
  }
  EXPECT_EQ(peer.Requests().size(), 2u);

  // Other methods: a body-less GET, and a PATCH with its body.
  Loopback other([](const RawRequest&, std::size_t) { return reply("204 No Content", ""); });
  ASSERT_TRUE(send(Mode::PageLoop, {"GET", other.Url("/r"), {}, std::nullopt}));
  ASSERT_TRUE(send(Mode::PageLoop, {"PATCH", other.Url("/r"), {}, std::string("{}")}));
  std::vector<RawRequest> got = other.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].requestLine(), "GET /r HTTP/1.1");
  EXPECT_THAT(headerLines(got[0]), ::testing::ElementsAre(HasSubstr("Host: ")));
  EXPECT_EQ(got[1].requestLine(), "PATCH /r HTTP/1.1");
  EXPECT_EQ(got[1].body, "{}");
}

// Exchanges one after another run on one pooled handle, which keeps its options between them:
// each request goes out as it was asked for, with nothing left over from the one before (its
// method, body, headers or redirect handling).
TEST(http_client, a_reused_handle_sends_each_request_as_asked) {
  Loopback peer([](const RawRequest& request, std::size_t) {
    if (request.requestLine().starts_with("GET /moved")) return reply("302 Found", "", "Location: /r\r\n");
    return reply("200 OK", request.requestLine());
  });
  const std::vector<std::pair<std::string, std::string>> session = {{"Authorization", "Bearer A"},
                                                                    {"Content-Type", "application/json"}};
  struct Case {
    OutgoingRequest request;
    const char* requestLine;  // the one that reached the peer last
    std::vector<std::string> headers;
    const char* body;
  } cases[] = {
      {{"PATCH", peer.Url("/r"), session, std::string("{\"a\":1}")},
       "PATCH /r HTTP/1.1",
       {"Authorization: Bearer A", "Content-Type: application/json", "Content-Length: 7"},
       "{\"a\":1}"},
      // The same headers again, with no body and libcurl's own method.
      {{"GET", peer.Url("/r"), session, std::nullopt},
       "GET /r HTTP/1.1",
       {"Authorization: Bearer A", "Content-Type: application/json"},
       ""},
      // Other headers: none of the session's goes out.
      {{"POST", peer.Url("/p"), {{"X-Trace", "b"}, {"Content-Type", "text/plain"}}, std::string("xy")},
       "POST /p HTTP/1.1",
       {"X-Trace: b", "Content-Type: text/plain", "Content-Length: 2"},
       "xy"},
      // The URL's query and fragment go with it; a next URL has only its own, and its path
      // is read as libcurl reads it, dot segments resolved.
      {{"GET", peer.Url("/q?x=1#f"), {}, std::nullopt}, "GET /q?x=1 HTTP/1.1", {}, ""},
      {{"GET", peer.Url("/r"), {}, std::nullopt}, "GET /r HTTP/1.1", {}, ""},
      // A plain query is taken with its path; the next URL's query replaces it, or its lack.
      {{"GET", peer.Url("/r?fields=Id,Name"), {}, std::nullopt}, "GET /r?fields=Id,Name HTTP/1.1", {}, ""},
      {{"GET", peer.Url("/r?a=%20b"), {}, std::nullopt}, "GET /r?a=%20b HTTP/1.1", {}, ""},
      {{"GET", peer.Url("/r?fields=Id"), {}, std::nullopt}, "GET /r?fields=Id HTTP/1.1", {}, ""},
      {{"GET", peer.Url("/r"), {}, std::nullopt}, "GET /r HTTP/1.1", {}, ""},
      {{"GET", peer.Url("/x/../r/./s"), {}, std::nullopt}, "GET /r/s HTTP/1.1", {}, ""},
      {{"GET", peer.Url("/r/s"), {}, std::nullopt}, "GET /r/s HTTP/1.1", {}, ""},
      {{"GET", peer.Url("/moved"), {}, std::nullopt, Redirects::Follow}, "GET /r HTTP/1.1", {}, ""},
      // A redirect that libcurl must not follow: the transport follows it itself.
      {{"DELETE", peer.Url("/d"), session, std::nullopt, Redirects::SameOrigin},
       "DELETE /d HTTP/1.1",
       {"Authorization: Bearer A", "Content-Type: application/json"},
       ""},
      {{"GET", peer.Url("/moved"), {}, std::nullopt, Redirects::SameOrigin}, "GET /r HTTP/1.1", {}, ""},
      // A plain query of an exchange whose redirects are followed here goes out as the handle's
      // own target: the same bytes, and nothing of it left for the next exchange or a redirect.
      {{"GET", peer.Url("/r?fields=Id,Name"), {}, std::nullopt, Redirects::SameOrigin},
       "GET /r?fields=Id,Name HTTP/1.1",
       {},
       ""},
      {{"GET", peer.Url("/r?fields=Id"), {}, std::nullopt, Redirects::SameOrigin}, "GET /r?fields=Id HTTP/1.1", {}, ""},
      {{"GET", peer.Url("/moved?x=1"), {}, std::nullopt, Redirects::SameOrigin}, "GET /r HTTP/1.1", {}, ""},
      {{"GET", peer.Url("/r?fields=Id"), {}, std::nullopt, Redirects::SameOrigin}, "GET /r?fields=Id HTTP/1.1", {}, ""},
      {{"GET", peer.Url("/moved?y=2"), {}, std::nullopt, Redirects::Follow}, "GET /r HTTP/1.1", {}, ""},
      {{"GET", peer.Url("/r?fields=Id"), {}, std::nullopt, Redirects::SameOrigin}, "GET /r?fields=Id HTTP/1.1", {}, ""},
      {{"GET", peer.Url("/s"), {}, std::nullopt, Redirects::SameOrigin}, "GET /s HTTP/1.1", {}, ""},
  };
  for (const Case& c : cases) {
    std::size_t before = peer.Requests().size();
    Result<Reply> sent = send(Mode::PageLoop, c.request);
    ASSERT_TRUE(sent) << c.requestLine << ": " << sent.error().text;
    EXPECT_EQ(sent->status, 200u) << c.requestLine;
    EXPECT_EQ(sent->body, c.requestLine);
    std::vector<RawRequest> got = peer.Requests();
    ASSERT_GT(got.size(), before);
    EXPECT_EQ(got.back().requestLine(), c.requestLine);
    std::vector<std::string> lines = headerLines(got.back());
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("Host: "); });
    EXPECT_THAT(lines, ::testing::UnorderedElementsAreArray(c.headers)) << c.requestLine;
    EXPECT_EQ(got.back().body, c.body) << c.requestLine;
  }
}

// What came back decides the shape: an error of kind Transport when nothing usable came back, a
// reply with a read error when the head arrived but the body did not, whole.
TEST(http_client, classifies_send_failures_as_transport_errors) {
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(closed);  // nothing listens on that port any more
  const std::string refusedURL = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  Loopback silent([](const RawRequest&, std::size_t) { return std::string(); });
  Loopback huge([](const RawRequest&, std::size_t) { return reply("200 OK", std::string(kMaxReplyBytes + 1, 'y')); });
  // Without a length announced, the bound is met as the body arrives.
  Loopback chunked([](const RawRequest&, std::size_t) {
    std::string body((1 << 20) + 1, 'y');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + body + "\r\n0\r\n\r\n";
  });
  auto tighter = [](std::string url, std::size_t bound) {
    OutgoingRequest request{"GET", std::move(url), {}, std::nullopt};
    request.maxReplyBytes = bound;
    return request;
  };

  struct Case {
    const char* what;
    OutgoingRequest request;
    const char* text;  // a part of the error's text
  } cases[] = {
      {"connection refused", {"GET", refusedURL, {}, std::nullopt}, "127.0.0.1"},
      {"time-out", {"GET", silent.Url("/"), {}, std::nullopt, Redirects::Follow, std::nullopt, 300ms}, "timed out"},
      {"deadline",
       {"GET", silent.Url("/"), {}, std::nullopt, Redirects::Follow, std::chrono::steady_clock::now() + 300ms},
       "timed out"},
      {"reply over the bound", {"GET", huge.Url("/"), {}, std::nullopt}, "reply body larger than 4 MiB"},
      {"reply over the request's own bound", tighter(huge.Url("/"), 1 << 20), "reply body larger than 1 MiB"},
      {"chunked reply over the bound", tighter(chunked.Url("/"), 1 << 20), "reply body larger than 1 MiB"},
      {"scheme that cannot be sent", {"GET", "ftp://127.0.0.1/x", {}, std::nullopt}, "ftp"},
  };
  for (const auto& c : cases) {
    for (Mode mode : kModes) {
      OutgoingRequest request = c.request;
      if (request.deadline) request.deadline = std::chrono::steady_clock::now() + 300ms;
      Result<Reply> sent = send(mode, request);
      ASSERT_FALSE(sent) << c.what;
      EXPECT_EQ(sent.error().kind, ErrorKind::Transport) << c.what;
      EXPECT_THAT(sent.error().text, HasSubstr(c.text)) << c.what;
    }
  }
  // Exactly the bound is still a reply, and the failures above left no broken handle behind
  // (libcurl once crashed reading a large reply with a handle that had failed on a scheme).
  Loopback exact([](const RawRequest&, std::size_t) { return reply("200 OK", std::string(kMaxReplyBytes, 'y')); });
  for (Mode mode : kModes) {
    Result<Reply> bound = send(mode, {"GET", exact.Url("/"), {}, std::nullopt});
    ASSERT_TRUE(bound) << bound.error().text;
    EXPECT_EQ(bound->body.size(), kMaxReplyBytes);
  }
}

TEST(http_client, a_body_cut_short_after_the_head_is_a_reply_with_a_read_error) {
  Loopback peer([](const RawRequest&, std::size_t) {
    return std::string(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789");
  });
  for (Mode mode : kModes) {
    Result<Reply> sent = send(mode, {"GET", peer.Url("/"), {}, std::nullopt});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 503u);
    EXPECT_EQ(sent->body, "0123456789");
    ASSERT_TRUE(sent->readError);
    EXPECT_EQ(sent->readError->kind, ErrorKind::Transport);
  }
}

// A redirect's own body is never part of the answer, and the request that follows it carries
// the body again whole, or none, by the status.
TEST(http_client, a_redirect_resends_the_body_whole_or_drops_it_by_its_status) {
  struct Case {
    const char* status;
    Redirects redirects;
    const char* method;  // of the request after the redirect
    bool body;           // whether it carries the body
  } cases[] = {
      {"307 Temporary Redirect", Redirects::Follow, "POST", true},
      {"308 Permanent Redirect", Redirects::Follow, "POST", true},
      {"302 Found", Redirects::Follow, "GET", false},
      {"303 See Other", Redirects::Follow, "GET", false},
      {"307 Temporary Redirect", Redirects::SameOrigin, "POST", true},
      // Redirects limited to one origin are followed by resending the request itself.
      {"303 See Other", Redirects::SameOrigin, "POST", true},
  };
  const std::string body(100000, 'b');
  for (const auto& c : cases) {
    for (Mode mode : kModes) {
      Loopback peer([&](const RawRequest&, std::size_t index) {
        return index == 0 ? reply(c.status, "moved", "Location: /next\r\n") : reply("200 OK", "arrived");
      });
      Result<Reply> sent = send(mode, {"POST", peer.Url("/first"), {}, body, c.redirects});
      ASSERT_TRUE(sent) << c.status << " " << sent.error().text;
      EXPECT_EQ(sent->body, "arrived") << c.status;
      std::vector<RawRequest> got = peer.Requests();
      ASSERT_EQ(got.size(), 2u) << c.status;
      EXPECT_EQ(got[0].body, body);
      EXPECT_EQ(got[1].requestLine(), std::string(c.method) + " /next HTTP/1.1") << c.status;
      EXPECT_EQ(got[1].body, c.body ? body : "") << c.status;
      EXPECT_EQ(got[1].head.find("Content-Length") != std::string::npos, c.body) << c.status;
    }
  }
}

TEST(http_client, redirects_limited_to_one_origin_stop_at_another_or_after_ten) {
  Loopback elsewhere([](const RawRequest&, std::size_t) { return reply("200 OK", "secret taken"); });
  Loopback away([&](const RawRequest&, std::size_t) {
    return reply("307 Temporary Redirect", "", "Location: " + elsewhere.Url("/steal") + "\r\n");
  });
  Loopback loop([](const RawRequest&, std::size_t) { return reply("302 Found", "", "Location: /again\r\n"); });
  for (Mode mode : kModes) {
    Result<Reply> sent = send(mode, {"POST", away.Url("/token"), {}, std::string("secret"), Redirects::SameOrigin});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ErrorKind::Transport);
    EXPECT_EQ(sent.error().text, "redirect to another origin refused: " + elsewhere.Url(""));

    Result<Reply> looped = send(mode, {"GET", loop.Url("/"), {}, std::nullopt, Redirects::SameOrigin});
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().kind, ErrorKind::Transport);
    EXPECT_EQ(looped.error().text, "stopped after 10 redirects");
    Result<Reply> followed = send(mode, {"GET", loop.Url("/"), {}, std::nullopt, Redirects::Follow});
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error().kind, ErrorKind::Transport);
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
  // Each refused chain: the first request and ten redirects, on both loops.
  EXPECT_EQ(loop.Requests().size(), 4u * (kMaxRedirects + 1));
}

TEST(http_client, check_url_refuses_what_cannot_be_sent_without_quoting_it) {
  EXPECT_TRUE(CheckURL("https://example.com/a?b=c"));
  Result<void> bad = CheckURL("http://exa mple.com/SECRET");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text, ::testing::StartsWith("invalid URL: "));
  EXPECT_THAT(bad.error().text, Not(HasSubstr("SECRET")));
}

}  // namespace
}  // namespace pw::outbound
