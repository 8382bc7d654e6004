// The HTTP/1.1 server: one coroutine per connection on a few I/O threads, which also runs
// the page and its awaited exchanges, and the read and write time-outs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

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
};

// How long a stop waits for the requests in flight.
inline constexpr std::chrono::seconds StopGrace{10};

// Listens on the address (every interface by default) and serves; tells systemd once it
// listens, and again when a stop begins. A listener that cannot be opened returns its error
// text, which names the address and the reason; a listener that fails later ends the process
// with that text as its fatal line. SIGTERM or SIGINT stops the service gracefully and ends
// the process with status 0.
std::string Serve(const ServerOptions& options, const PageHandler& page);

}  // namespace pw::web
