// The connection's rules, one row each: what a client sends in one go, the statuses it gets
// back in order, and whether the connection then waits for a next request or closes. The
// connection runs on one end of a socket pair, in this thread, on an io_context that the test
// drives until the connection ends or waits with nothing left to read: no port, no listener,
// no timer of the server's is waited for.
#include "web/connection.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "web/server_state.hpp"

namespace pw::web {
namespace {

using namespace std::string_literals;

// "/read" reads the body and answers its size; "/busy" and "/refuse" answer 503 and 403
// without reading it; any other id answers "served".
class TestPage final : public PageHandler {
 public:
  boost::asio::awaitable<Response> Serve(const Request&, std::string_view id, BodySource& body) const override {
    if (id == "busy") co_return Response{503, {}, "busy"};
    if (id == "refuse") co_return Response{403, {}, "refused"};
    if (id != "read") co_return Response{200, {}, "served"};
    struct Counting final : BodySink {
      void Feed(std::string_view chunk) override { size += chunk.size(); }
      void Finish() override { whole = true; }
      std::size_t size = 0;
      bool whole = false;
    } sink;
    co_await body.ReadBody(sink);
    co_return Response{200, {}, (sink.whole ? "whole " : "cut ") + std::to_string(sink.size)};
  }
};

enum class After { Waits, Closes };

struct Outcome {
  std::string replies;  // everything the client received
  After after = After::Closes;
  bool idleWait = false;       // it waited as an idle connection, not in its brief wait
  std::size_t waitSlots = 0;   // the slots of the thread's wait memory then in use
  std::size_t headMemory = 0;  // what the heads' budget then lent (others' part not counted)
};

struct HeadLimits {
  std::size_t maxHeadBytes = 1024;
  std::size_t headMemory = std::size_t{32} << 20;
  std::size_t spentByOthers = 0;  // of headMemory, before the connection starts
};

// Sends `sent` from the client's end (then half-closes it when `endSending`), and runs the
// connection until it has ended, or waits for a next request with nothing unread.
Outcome drive(const std::string& sent, bool endSending, const HeadLimits& limits = {}) {
  WaitMemory waits;
  boost::asio::io_context context{1};
  IdleConnections idle(context, waits);
  static TestPage page;
  ServerOptions options;
  options.maxHeadBytes = limits.maxHeadBytes;
  options.headMemory = limits.headMemory;
  options.publicDir = "/nonexistent";
  ServerState state(options, page);
  MemoryBudget::Reservation others = state.headMemory.Open();
  EXPECT_TRUE(others.Grow(limits.spentByOthers));

  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  EXPECT_EQ(::send(ends[1], sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  if (endSending) ::shutdown(ends[1], SHUT_WR);
  boost::asio::ip::tcp::socket socket(context);
  socket.assign(boost::asio::ip::tcp::v4(), ends[0]);
  auto kept = std::make_unique<KeptConnection>(std::move(socket), state, idle);
  KeptConnection* watched = kept.get();
  RunConnection(std::move(kept));

  Outcome outcome;
  // The connection has ended once nothing counts it.
  for (int steps = 0; state.connections.load() != 0; ++steps) {
    // Waiting in a list with nothing left to read: the connection is kept for a next request.
    int unread = 0;
    if (watched->is_linked() && ::ioctl(watched->socket.native_handle(), FIONREAD, &unread) == 0 && unread == 0) {
      outcome.after = After::Waits;
      outcome.idleWait = !watched->briefWait;
      outcome.waitSlots = waits.Outstanding();
      outcome.headMemory = state.headMemory.InUse() - others.Bytes();
      break;
    }
    if (steps > 10000 || context.run_one_for(std::chrono::seconds(5)) == 0) {
      ADD_FAILURE() << "the connection neither ended nor waited";
      break;
    }
  }
  char chunk[4096];
  for (ssize_t n; (n = ::recv(ends[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
    outcome.replies.append(chunk, static_cast<std::size_t>(n));
  }
  // As at the server's stop, a connection still waiting ends before what it refers to (the
  // state, the wait list) goes with this scope.
  ::close(ends[1]);
  idle.CloseAll();
  for (int steps = 0; state.connections.load() != 0; ++steps) {
    if (steps > 10000 || context.run_one_for(std::chrono::seconds(5)) == 0) {
      ADD_FAILURE() << "the connection did not end when its client went";
      break;
    }
  }
  return outcome;
}

// The status codes of the responses, in order.
std::vector<int> statuses(const std::string& replies) {
  std::vector<int> found;
  for (std::size_t at = replies.find("HTTP/1.1 "); at != std::string::npos; at = replies.find("HTTP/1.1 ", at + 1)) {
    found.push_back(std::stoi(replies.substr(at + 9, 3)));
  }
  return found;
}

struct Rule {
  const char* name;
  std::string sent;
  std::vector<int> statuses;
  After after;
  std::vector<std::string> present = {};
  std::vector<std::string> absent = {};
  // The client ends its side after sending: a connection that closes with part of a body unread
  // then sees the end at once instead of waiting for more.
  bool endSending = false;
};

const std::string kGet = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

const Rule kRules[] = {
    {"a request is answered and the connection waits for the next", kGet, {200}, After::Waits, {"\r\n\r\nserved"}},
    {"pipelined requests are answered in order", kGet + "GET /y HTTP/1.1\r\nHost: t\r\n\r\n", {200, 200}, After::Waits},
    {"an HTTP/1.0 request without keep-alive closes",
     "GET /x HTTP/1.0\r\n\r\n",
     {200},
     After::Closes,
     {"Connection: close\r\n"}},
    {"an HTTP/1.0 request with keep-alive is told it is kept",
     "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     {200},
     After::Waits,
     {"Connection: keep-alive\r\n"}},
    {"Connection: close is honoured",
     "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" + kGet,
     {200},
     After::Closes,
     {"Connection: close\r\n"}},
    {"HEAD gets the length and no body",
     "HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n",
     {200},
     After::Waits,
     {"Content-Length: 6\r\n"},
     {"served"}},
    {"an unclean path is redirected",
     "GET //x/./y HTTP/1.1\r\nHost: t\r\n\r\n",
     {301},
     After::Waits,
     {"Location: /x/y\r\n"}},
    {"an absolute-form target is served", "GET http://t/x HTTP/1.1\r\nHost: t\r\n\r\n", {200}, After::Waits},
    {"a path below an id is not found", "GET /a/b HTTP/1.1\r\nHost: t\r\n\r\n", {404}, After::Waits},
    {"a request line that is not HTTP gets 400", "HELLO\r\n\r\n", {400}, After::Closes},
    {"a head past its bound gets 431",
     "GET /x HTTP/1.1\r\nHost: t\r\nX-Fill: " + std::string(2000, 'a') + "\r\n\r\n",
     {431},
     After::Closes},
    {"an HTTP/1.1 request without Host gets 400", "GET /x HTTP/1.1\r\n\r\n" + kGet, {400}, After::Closes},
    {"two Host headers get 400", "GET /x HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n" + kGet, {400}, After::Closes},
    {"a folded header line gets 400",
     "GET /x HTTP/1.1\r\nHost: t\r\nX-A: b\r\n c\r\n\r\n" + kGet,
     {400},
     After::Closes},
    {"a coding listed before chunked gets 400",
     "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n" + kGet,
     {400},
     After::Closes,
     {},
     {},
     true},
    {"a transfer coding other than chunked gets 400",
     "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc" + kGet,
     {400},
     After::Closes,
     {},
     {},
     true},
    {"a chunked body in HTTP/1.0 gets 400",
     "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     {400},
     After::Closes,
     {},
     {},
     true},
    {"a body the page reads reaches it whole",
     "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" + kGet,
     {200, 200},
     After::Waits,
     {"whole 5"}},
    {"a body nobody reads is dropped and the next request served",
     "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde" + kGet,
     {200, 200},
     After::Waits},
    {"a malformed body on a page route gets 400, even unread",
     "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
     {400},
     After::Closes,
     {},
     {},
     true},
    {"a body past the drain bound is not read and costs the connection",
     "POST /public/x HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\nabc",
     {404},
     After::Closes,
     {"Connection: close\r\n"},
     {},
     true},
    {"100-continue is sent when the page reads the body",
     "POST /read HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
     {100, 200},
     After::Waits,
     {"whole 3"}},
    {"100-continue is never sent for a body nobody reads",
     "POST /x HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
     {200},
     After::Closes,
     {"Connection: close\r\n"},
     {},
     true},
    {"a refusal goes out before an unfinished body, and closes",
     "POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc",
     {403},
     After::Closes,
     {"Connection: close\r\n"},
     {},
     true},
    {"a busy answer sheds the connection",
     "GET /busy HTTP/1.1\r\nHost: t\r\n\r\n" + kGet,
     {503},
     After::Closes,
     {"Connection: close\r\n"}},
    {"a body cut by the client's end leaves the page with part of it",
     "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc",
     {200},
     After::Closes,
     {"cut 3"},
     {},
     true},
};

TEST(connection, follows_its_rules) {
  for (const Rule& rule : kRules) {
    SCOPED_TRACE(rule.name);
    Outcome outcome = drive(rule.sent, rule.endSending);
    EXPECT_EQ(statuses(outcome.replies), rule.statuses) << outcome.replies;
    EXPECT_EQ(outcome.after == After::Waits, rule.after == After::Waits) << outcome.replies;
    for (const std::string& text : rule.present) EXPECT_NE(outcome.replies.find(text), std::string::npos) << text;
    for (const std::string& text : rule.absent) EXPECT_EQ(outcome.replies.find(text), std::string::npos) << text;
  }
}

// Every response declares its body's length once, whoever made it: the page, the router's
// redirect, the file server (whose replies carry their own), the server's "not found".
TEST(connection, declares_each_length_once) {
  Outcome outcome = drive("GET /public/x HTTP/1.1\r\nHost: t\r\n\r\n" + kGet +
                              "GET //x HTTP/1.1\r\nHost: t\r\n\r\nGET /a/b HTTP/1.1\r\nHost: t\r\n\r\n",
                          false);
  ASSERT_EQ(statuses(outcome.replies), (std::vector<int>{404, 200, 301, 404})) << outcome.replies;
  std::size_t declared = 0;
  for (std::size_t at = outcome.replies.find("Content-Length:"); at != std::string::npos;
       at = outcome.replies.find("Content-Length:", at + 1)) {
    ++declared;
  }
  EXPECT_EQ(declared, 4U) << outcome.replies;
}

// What a connection's read buffer holds of an unfinished head beyond its allowance comes from
// the budget that all heads share: a head that would pass it gets 503, one that fits is served
// and gives its part back once whole, and a usual head needs none of it.
TEST(connection, heads_share_one_memory_budget) {
  struct Case {
    const char* name;
    std::size_t fill;  // bytes of an X-Fill header
    bool whole;        // the head ends
    HeadLimits limits;
    std::vector<int> statuses;
    After after;
  } cases[] = {
      {"a usual head, with the budget spent", 100, true, {1 << 20, 8192, 8192}, {200}, After::Waits},
      {"a long head within the budget", 5000, true, {1 << 20, 8192, 0}, {200}, After::Waits},
      {"a long head past the budget", 8000, true, {1 << 20, 8192, 4096}, {503}, After::Closes},
      {"an unfinished head past the budget", 20000, false, {1 << 20, 8192, 0}, {503}, After::Closes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = "GET /x HTTP/1.1\r\nHost: t\r\nX-Fill: " + std::string(c.fill, 'a') + "\r\n";
    Outcome outcome = drive(c.whole ? head + "\r\n" : head, false, c.limits);
    EXPECT_EQ(statuses(outcome.replies), c.statuses) << outcome.replies.substr(0, 200);
    EXPECT_EQ(outcome.after, c.after);
    EXPECT_EQ(outcome.headMemory, 0u);  // a connection waiting for its next request holds none
    if (c.statuses == std::vector<int>{503}) {
      EXPECT_NE(outcome.replies.find("Retry-After: 5\r\n"), std::string::npos);
    }
  }
}

// A connection that waits for its first request holds one slot of its thread's wait memory,
// and nothing of the heap's, for that wait.
TEST(connection, waits_idle_in_its_threads_wait_memory) {
  Outcome outcome = drive("", false);
  ASSERT_EQ(outcome.after, After::Waits);
  EXPECT_TRUE(outcome.idleWait);
  EXPECT_EQ(outcome.waitSlots, 1U);
}

}  // namespace
}  // namespace pw::web
