// Outgoing HTTP exchanges (Salesforce, Teams): a small interface so that tests can
// put a fake in its place, and the libcurl transport that the service uses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace pw::outbound {

// Outgoing exchanges are bounded so that a peer that never answers cannot hold a
// customer's request (and a worker) for ever; a time-out is a failure like any other.
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kExchangeTimeout{60};
inline constexpr long kMaxRedirects = 10;
// A reply body longer than this is a failed exchange and is not kept: no peer of ours
// answers anything near it, and a hostile or broken one must not fill the memory.
inline constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;
// What the reply bodies of all exchanges under way may hold together: past it an exchange whose
// body still grows fails, as one that never came, so that hundreds of large replies at once
// cannot fill the memory.
inline constexpr std::size_t kReplyMemory = 64 * 1024 * 1024;

// Which redirects a request follows (at most kMaxRedirects in every case).
enum class Redirects {
  Follow,       // to any http or https URL
  NoDowngrade,  // as Follow, but never from https to http
  SameOrigin,   // only to the same scheme, host and port: for requests that carry credentials
};

struct OutgoingRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with its length declared; none sends no body
  Redirects redirects = Redirects::Follow;
  // The exchange ends by then at the latest, its connection closed, as if it had timed out.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // A tighter bound on the whole exchange (connection included) than kExchangeTimeout.
  std::optional<std::chrono::milliseconds> timeout{};
  // A reply header whose value the caller wants (Reply::wantedHeader); none when empty.
  std::string wantedHeader{};
  // A tighter bound on the reply body than kMaxReplyBytes, for replies known to be small.
  std::size_t maxReplyBytes = kMaxReplyBytes;
};

struct Reply {
  unsigned status = 0;
  std::string body;                           // the bytes read, all of them unless readError is set
  std::optional<Error> readError;             // the reply arrived but its body could not be read whole
  std::optional<std::string> retryAfter{};    // the reply's Retry-After value, spaces trimmed
  std::optional<std::string> wantedHeader{};  // the value of the request's wantedHeader, if the reply had it
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request, awaited on the calling coroutine's io_context, which it never blocks.
  // An error (of kind Transport) means nothing usable came back: no connection, TLS, a
  // redirect refused or too many, time-out before the reply's head, a reply body over
  // the request's maxReplyBytes or past kReplyMemory with the others under way.
  virtual boost::asio::awaitable<Result<Reply>> SendAsync(const OutgoingRequest& request) = 0;
};

// Checks that `url` can be sent at all (an absolute http or https URL that parses);
// the error text says why not.
Result<void> CheckURL(const std::string& url);

// A transport on libcurl: TLS verified against the system roots, proxy from the environment,
// redirects followed, connections kept and reused. Safe for any number of io_contexts at once:
// each exchange runs on the multi handle of the io_context it is awaited on (a page's I/O
// thread, the sign-in thread, the outbox's). The service makes one at start and hands it to
// the Salesforce session and the Teams notifier.
std::shared_ptr<Transport> NewTransport();

}  // namespace pw::outbound
