// The HTTP/1.1 server: connections on a few I/O threads, each served by a coroutine that also runs
// the page and its awaited exchanges, and the read and write time-outs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "web/client_address.hpp"
#include "web/http_types.hpp"

namespace pw::web {

struct ServerOptions {
  unsigned short port = 3000;
  // An IP literal to listen on; empty listens on every interface.
  std::string address;
  std::chrono::milliseconds readTimeout{8000};
  std::chrono::milliseconds writeTimeout{8000};
  std::size_t ioThreads = 2;
  std::string publicDir = "public";
  // A request head larger than this is refused with 431.
  std::size_t maxHeadBytes = 64 * 1024;
  // Runs once a graceful stop has answered the requests in flight, before the process ends.
  std::function<void()> beforeExit;
  // Page requests served at once, each waiting on its peers; beyond, the page's Busy answer
  // goes out at once, so that a flood leaves no backlog behind it. A flow costs memory, not a
  // thread: about 35 KB while it waits, so that a full load stays near 50 MB of RSS.
  std::size_t maxPageFlows = 1024;
  // Reverse proxies whose X-Forwarded-For header names the client.
  TrustedProxies trustedProxies;
};

// How long a busy page asks clients to wait before they try again.
inline constexpr std::chrono::seconds kBusyRetryAfter{5};

// How long a stop waits for the requests in flight.
inline constexpr std::chrono::seconds kStopGrace{10};

// Listens on the address (every interface by default) and serves; tells systemd once it
// listens, and again when a stop begins. A listener that cannot be opened returns its error
// text, which names the address and the reason. Errors in accepting a connection later (out of
// descriptors or memory, for instance) never end the service: they are logged at most once a
// second and waited out. SIGTERM or SIGINT stops the service gracefully and ends the process
// with status 0, once the page requests in flight are done or kStopGrace has passed.
std::string Serve(const ServerOptions& options, const PageHandler& page);

}  // namespace pw::web
