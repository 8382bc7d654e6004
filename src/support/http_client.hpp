// Outgoing HTTP exchanges (Salesforce, Teams): a small interface so that tests can
// put a fake in its place, and the libcurl transport that the service uses.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace pw::http {

// Outgoing exchanges are bounded so that a peer that never answers cannot hold a
// customer's request (and a worker) for ever; a time-out is a failure like any other.
inline constexpr std::chrono::seconds ConnectTimeout{10};
inline constexpr std::chrono::seconds ExchangeTimeout{60};
inline constexpr long MaxRedirects = 10;

struct Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with its length declared; none sends no body
  // A tighter bound on the whole exchange (connection included) than ExchangeTimeout.
  std::optional<std::chrono::milliseconds> timeout{};
};

struct Response {
  unsigned status = 0;
  std::string body;                         // the bytes read, all of them unless readError is set
  std::optional<Error> readError;           // the reply arrived but its body could not be read whole
  std::optional<std::string> retryAfter{};  // the reply's Retry-After value, spaces trimmed
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request; an error means nothing usable came back (no connection, TLS,
  // too many redirects, time-out before the reply's head).
  virtual Result<Response> Send(const Request& request) = 0;
};

// Checks that `url` can be sent at all (an absolute http or https URL that parses);
// the error text says why not.
Result<void> CheckUrl(const std::string& url);

// The process-wide transport on libcurl: TLS verified against the system roots,
// proxy from the environment, redirects followed, connections kept and reused by
// every thread. Safe for any number of threads at once.
std::shared_ptr<Transport> SharedTransport();

}  // namespace pw::http
