// What the server hands to its handlers and takes back from them: plain values, and an
// awaitable for what waits on the network.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pw::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Adds "X-Content-Type-Options: nosniff" unless `headers` has that header already: no browser
// then guesses a type other than the one sent.
void AddNosniff(HeaderList& headers);

struct Request {
  std::string method;    // as sent, case kept
  std::string path;      // the decoded path
  std::string rawQuery;  // as sent, without "?"
  bool hasQuery = false;
  HeaderList headers;
  std::string remote;  // the client's address (see ClientAddress), for the log and per-client limits
  // The response must be written by then (the write time-out, from the end of the head);
  // past it the connection closes without one.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  // The first value of a header, names compared without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
};

// "text/plain" responses that the server and the router make themselves: status, the
// nosniff header, and the text with a line feed.
Response PlainError(unsigned status, std::string_view text);

// Receives a request body as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void Feed(std::string_view chunk) = 0;
  virtual void Finish() = 0;  // the whole body has arrived
};

// A handler asks for the request body through this, at most once.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Streams the body into `sink` and completes once it has been read or the request's read
  // time-out has passed (then Finish is never called).
  virtual boost::asio::awaitable<void> ReadBody(BodySink& sink) = 0;
  // True once nobody waits for the response any more: the client has closed its connection,
  // or the write time-out has passed. Work that has not begun should then not begin.
  virtual bool Abandoned() const { return false; }
};

// The page behind the routes "/{id}", "/{id}/calendar.ics" and "/" (`id` is empty for "/", and
// ends in "/calendar.ics" for the calendar). It is served on the
// connection's own I/O thread and awaits what it waits on; it never blocks the thread. It reads
// through `body` what it needs of the request body; the server reads and drops the rest after it
// answers, or closes the connection.
class PageHandler {
 public:
  virtual ~PageHandler() = default;
  virtual boost::asio::awaitable<Response> Serve(const Request& request, std::string_view id,
                                                 BodySource& body) const = 0;
};

}  // namespace pw::web
