// The HTTP/1.1 server: one coroutine per connection on a few I/O threads, the page
// handler on a bounded worker pool, and the read and write time-outs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "web/client_address.hpp"
#include "web/http_types.hpp"

namespace pw::web {

struct ServerOptions {
  unsigned short port = 3000;
  std::chrono::milliseconds readTimeout{8000};
  std::chrono::milliseconds writeTimeout{8000};
  std::size_t ioThreads = 2;
  // Requests that wait on Salesforce and Teams hold a worker for as long as those take.
  std::size_t workers = 32;
  std::string publicDir = "public";
  // A request head larger than this is refused with 431.
  std::size_t maxHeadBytes = 64 * 1024;
  // Page requests that may wait for a worker or run at once; beyond, the page's Busy answer
  // goes out at once, so that a flood leaves no backlog behind it.
  std::size_t maxPageFlows = 256;
  // Reverse proxies whose X-Forwarded-For header names the client.
  TrustedProxies trustedProxies;
};

// How long a busy page asks clients to wait before they try again.
inline constexpr std::chrono::seconds BusyRetryAfter{5};

// How long a stop waits for the requests in flight.
inline constexpr std::chrono::seconds StopGrace{10};

// Listens on every interface and serves. A listener that cannot be opened returns its error
// text, which names the address and the reason. Errors in accepting a connection later (out of
// descriptors or memory, for instance) never end the service: they are logged at most once a
// second and waited out. SIGTERM or SIGINT stops the service gracefully and ends the process
// with status 0, once the page requests in flight are done or StopGrace has passed.
std::string Serve(const ServerOptions& options, const PageHandler& page);

}  // namespace pw::web
