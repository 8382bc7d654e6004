#include "web/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace pw::web {
namespace {

using namespace std::chrono_literals;

// Its reader of the body throws; the page that asked for the body must still go on.
class ThrowingBodyHandler final : public PageHandler {
 public:
  boost::asio::awaitable<Response> Serve(const Request& request, std::string_view, BodySource& body) const override {
    if (request.method == "POST") {
      struct ThrowingSink final : BodySink {
        void Feed(std::string_view) override { throw std::runtime_error("body reader failed"); }
        void Finish() override { throw std::runtime_error("body reader failed"); }
      } sink;
      co_await body.ReadBody(sink);
      released = true;
    }
    co_return Response{200, {}, "served"};
  }
  mutable std::atomic<bool> released{false};
};

unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

int connectTo(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `text` and reads until the server closes or five seconds pass.
std::string exchange(unsigned short port, const std::string& text) {
  int fd = connectTo(port);
  if (fd < 0) return "(no connection)";
  [[maybe_unused]] auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string reply;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// In a child process, since the server runs until the process ends: the exit status says
// whether the page went on and the service still serves.
[[noreturn]] void serveAndPostWithThrowingReader() {
  static ThrowingBodyHandler handler;
  ServerOptions options;
  options.port = freePort();
  options.ioThreads = 1;
  std::thread([&options] { [[maybe_unused]] Result<void> served = Serve(options, handler); }).detach();
  for (int i = 0; i < 100; ++i) {
    int fd = connectTo(options.port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::string post = exchange(
      options.port, "POST /x HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nabcde");
  if (!post.empty()) {
    std::fprintf(stderr, "the connection was answered: %s\n", post.c_str());
    std::_Exit(1);
  }
  std::string get = exchange(options.port, "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  if (get.find("served") == std::string::npos || !handler.released) {
    std::fprintf(stderr, "the page did not go on: %s\n", get.c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}

TEST(server, a_body_reader_that_throws_lets_the_page_go_on_and_closes_the_connection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serveAndPostWithThrowingReader(), testing::ExitedWithCode(0), "");
}

// Reads the body and records what its reader saw.
class RecordingBodyHandler final : public PageHandler {
 public:
  boost::asio::awaitable<Response> Serve(const Request&, std::string_view, BodySource& body) const override {
    struct Sink final : BodySink {
      explicit Sink(const RecordingBodyHandler& h) : handler(h) {}
      void Feed(std::string_view chunk) override { handler.fed += chunk.size(); }
      void Finish() override { handler.finished = true; }
      const RecordingBodyHandler& handler;
    } sink(*this);
    co_await body.ReadBody(sink);
    abandoned = body.Abandoned();
    released = true;
    co_return Response{200, {}, "served"};
  }
  mutable std::atomic<std::size_t> fed{0};
  mutable std::atomic<bool> finished{false};
  mutable std::atomic<bool> abandoned{false};
  mutable std::atomic<bool> released{false};
};

// A chunk-size line that passes its bound (4 KiB) without an end: one 400, then the
// connection closes; the page's read ends without the body and the page knows nobody waits.
[[noreturn]] void serveAndPostAnEndlessChunkLine() {
  static RecordingBodyHandler handler;
  ServerOptions options;
  options.port = freePort();
  options.ioThreads = 1;
  std::thread([&options] { [[maybe_unused]] Result<void> served = Serve(options, handler); }).detach();
  for (int i = 0; i < 100; ++i) {
    int fd = connectTo(options.port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::string post = "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n";
  post.append(5000, '1');
  std::string reply = web::exchange(options.port, post);  // not std::exchange, found through the string
  if (!reply.starts_with("HTTP/1.1 400 ") || reply.find("HTTP/1.1", 1) != std::string::npos) {
    std::fprintf(stderr, "not one 400: %s\n", reply.c_str());
    std::_Exit(1);
  }
  for (int i = 0; i < 100 && !handler.released; ++i) std::this_thread::sleep_for(20ms);
  if (!handler.released || handler.finished || !handler.abandoned || handler.fed != 5) {
    std::fprintf(stderr, "released %d finished %d abandoned %d fed %zu\n", int(handler.released), int(handler.finished),
                 int(handler.abandoned), std::size_t(handler.fed));
    std::_Exit(1);
  }
  std::_Exit(0);
}

TEST(server, a_chunk_size_line_past_its_bound_gets_one_400_and_ends_the_body_unfinished) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serveAndPostAnEndlessChunkLine(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pw::web
