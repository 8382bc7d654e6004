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
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = pw::FormatHttpDate(now);
    cachedAt = now;
  }
  return cached;
}

// Statuses below 200, 204 and 304 end at their head, so write neither sends a body nor declares a
// length for them.
bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

// A response of the page or of the server itself, with the length of its body.
Connection::Reply Connection::replyOf(Response response) {
  Reply reply;
  reply.status = response.status;
  reply.headers = std::move(response.headers);
  reply.body = std::move(response.body);
  if (bodyAllowed(reply.status)) AddContentLength(reply);
  return reply;
}

// The status line and the headers. Header values never carry a line break.
void Connection::composeHead(const Reply& reply, bool keepAlive) {
  metrics::CountRequest(kind_, reply.status);
  out_.clear();
  out_ += "HTTP/1.1 ";
  out_ += std::to_string(reply.status);
  out_ += ' ';
  out_ += http::obsolete_reason(http::int_to_status(reply.status));
  out_ += "\r\n";
  for (const auto& [name, value] : reply.headers) {
    out_ += name;
    out_ += ": ";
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
  if (!keepAlive) {
    out_ += "Connection: close\r\n";
  } else if (http10_) {
    out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";
}

// A body in memory goes with the head in one write; a file's bytes follow it, read piece by
// piece, never held whole. False when the response could not be written whole.
asio::awaitable<bool> Connection::write(const Reply& reply, bool head, bool keepAlive) {
  bool withBody = !head && bodyAllowed(reply.status);
  // Room for a head of usual size and the body, so that composing it allocates once.
  out_.reserve(1024 + (withBody ? reply.body.size() : 0));
  composeHead(reply, keepAlive);
  if (withBody) out_ += reply.body;
  stream_.expires_at(writeDeadline_);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_), kTupleAwaitable);
  if (!ec && withBody && !reply.segments.empty()) {
    auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
    for (const auto& segment : reply.segments) {
      if (ec) break;
      if (!segment.prefix.empty()) {
        std::tie(ec, n) = co_await asio::async_write(stream_, asio::buffer(segment.prefix), kTupleAwaitable);
      }
      std::uint64_t offset = segment.offset;
      std::uint64_t left = segment.length;
      while (!ec && left > 0) {
        ssize_t got =
            ::pread(reply.file.Get(), chunk.get(), std::min<std::uint64_t>(left, kChunk), static_cast<off_t>(offset));
        if (got <= 0) {
          ec = asio::error::broken_pipe;  // the file changed under us: the response cannot be finished
          break;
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

// The answer to a request that is not served further: the connection closes after it.
asio::awaitable<Connection::End> Connection::refuse(Response response) {
  writeDeadline_ = Clock::now() + state_.options.writeTimeout;
  co_await write(replyOf(std::move(response)), false, false);
  co_return End::Close;
}

}  // namespace pw::web
