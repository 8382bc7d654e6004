// Responses: the head composed in one string, a small body with it, a file streamed after it.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <ctime>
#include <iterator>

#include "support/http_date.hpp"
#include "web/connection.hpp"
#include "web/static_files.hpp"

namespace pw::web {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
// With this token a failed write comes back as an error code in a tuple instead of an exception,
// which lets the functions below turn it into a false result.
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;

// The Date header's value, formatted once a second per thread.
const std::string& httpDate() {
  // Being per thread, the cache needs no lock. The returned reference stays good until a later
  // call on the same thread formats a new second, so callers copy the text at once, as composeHead
  // does.
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = pw::http::FormatHttpDate(now);
    cachedAt = now;
  }
  return cached;
}

// Statuses below 200, 204 and 304 end at their head, so write neither sends a body nor declares a
// length for them.
bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

// The status line and the headers; the body length is declared when given. Header values
// never carry a line break.
void Connection::composeHead(unsigned status, const HeaderList& headers, std::optional<std::size_t> contentLength,
                             bool keepAlive) {
  metrics::CountRequest(kind_, status);
  // Clearing keeps the capacity, so the room that write reserves just before the call is still
  // there.
  out_.clear();
  out_ += "HTTP/1.1 ";
  out_ += std::to_string(status);
  out_ += ' ';
  out_ += http::obsolete_reason(http::int_to_status(status));
  out_ += "\r\n";
  for (const auto& [name, value] : headers) {
    out_ += name;
    out_ += ": ";
    // The usual value is appended whole. Otherwise each CR and LF is dropped: "a\r\nB: c" goes out
    // as "aB: c", so a value cannot start a header line of its own.
    if (value.find('\r') == std::string::npos && value.find('\n') == std::string::npos) {
      out_ += value;
    } else {
      std::copy_if(value.begin(), value.end(), std::back_inserter(out_), [](char c) { return c != '\r' && c != '\n'; });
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
  // HTTP/1.1 connections persist unless told otherwise, so keeping one open is spelled out only
  // when http10_ is set.
  if (!keepAlive) {
    out_ += "Connection: close\r\n";
  } else if (http10_) {
    out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";
}

// The whole response in one write.
asio::awaitable<bool> Connection::write(const Response& response, bool head, bool keepAlive) {
  // A HEAD response still declares the length that GET would send: status 200 with a 512-byte body
  // gives "Content-Length: 512" and no body bytes. With 204 both are left out.
  bool withBody = bodyAllowed(response.status);
  // Room for a head of usual size and the body, so that composing it allocates once.
  out_.reserve(1024 + (withBody && !head ? response.body.size() : 0));
  composeHead(response.status, response.headers,
              withBody ? std::optional<std::size_t>(response.body.size()) : std::nullopt, keepAlive);
  if (withBody && !head) out_ += response.body;
  // The deadline is a fixed point in time that the caller must have set. It is lifted after the
  // write so that it cannot cut off a later operation on the stream.
  stream_.expires_at(writeDeadline_);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_), kTupleAwaitable);
  stream_.expires_never();
  metrics::ObserveRequest(kind_, headRead_);
  co_return !ec;
}

// Sets a fresh deadline itself, since write only reads writeDeadline_. The response is taken by
// value so that it lives in the coroutine's frame while the write is suspended. Passing false for
// keepAlive announces the close to the client.
asio::awaitable<void> Connection::writeSimple(Response response) {
  writeDeadline_ = Clock::now() + state_.options.writeTimeout;
  co_await write(response, false, false);
}

asio::awaitable<bool> Connection::writeStatic(const Request& request, const std::string& path, bool head,
                                              bool keepAlive) {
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
  StaticReply reply = ServeStatic(state_.options.publicDir, query);
  bool typed = std::any_of(reply.headers.begin(), reply.headers.end(),
                           [](const auto& header) { return header.first == "X-Content-Type-Options"; });
  if (!typed) reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // With neither segments nor a file, the reply is complete in memory and goes out in one write.
  if (reply.segments.empty() && !reply.file.Valid()) {
    Response response{reply.status, std::move(reply.headers), std::move(reply.body)};
    co_return co_await write(response, head, keepAlive);
  }
  // A file: the head, then the file's bytes read piece by piece, never held whole.
  composeHead(reply.status, reply.headers, std::nullopt, keepAlive);
  // One deadline covers the head and every piece after it; progress does not extend it. As
  // composeHead was given no length here, a Content-Length can only come from reply.headers.
  stream_.expires_at(writeDeadline_);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_), kTupleAwaitable);
  if (!ec && !head && bodyAllowed(reply.status)) {
    // One buffer, left uninitialised because pread fills it before use, serves all the segments.
    auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
    for (const auto& segment : reply.segments) {
      // A failed write in the previous segment leaves its error in `ec`, which ends the whole
      // body.
      if (ec) break;
      if (!segment.prefix.empty()) {
        std::tie(ec, n) = co_await asio::async_write(stream_, asio::buffer(segment.prefix), kTupleAwaitable);
      }
      std::uint64_t offset = segment.offset;
      std::uint64_t left = segment.length;
      // A segment of 150000 bytes goes out as 65536, 65536 and 18928. A short read is no error:
      // the offset and the remainder advance by what was read, and the loop goes on.
      while (!ec && left > 0) {
        ssize_t got =
            ::pread(reply.file.Get(), chunk.get(), std::min<std::uint64_t>(left, kChunk), static_cast<off_t>(offset));
        // Zero means that the file ended before the segment did, a negative result that the read
        // failed. The head is already sent, so the status can no longer change and false is all
        // that is left to report.
        if (got <= 0) {
          metrics::ObserveRequest(kind_, headRead_);
          co_return false;  // the file changed under us: the response cannot be finished
        }
        std::tie(ec, n) = co_await asio::async_write(stream_, asio::buffer(chunk.get(), static_cast<std::size_t>(got)),
                                                     kTupleAwaitable);
        offset += static_cast<std::uint64_t>(got);
        left -= static_cast<std::uint64_t>(got);
      }
    }
    if (!ec && !reply.trailer.empty()) {
      std::tie(ec, n) = co_await asio::async_write(stream_, asio::buffer(reply.trailer), kTupleAwaitable);
    }
  }
  stream_.expires_never();
  metrics::ObserveRequest(kind_, headRead_);
  co_return !ec;
}

}  // namespace pw::web
