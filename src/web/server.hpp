// The HTTP/1.1 server: connections on a few I/O threads, each served by a coroutine that also runs
// the page and its awaited exchanges, and the read and write time-outs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "support/result.hpp"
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
  // Runs once a graceful stop has answered the requests in flight (or its grace has passed):
  // the caller ends the process there, so that flows still waiting on a peer for an abandoned
  // request are not waited for. Without it, Serve returns.
  std::function<void()> onStopped;
  // Runs once when a graceful stop begins, before the requests in flight are waited for.
  std::function<void()> onStopping;
  // Reverse proxies whose X-Forwarded-For header names the client, until a reload changes them.
  TrustedProxies trustedProxies;
  // Runs on SIGHUP, on the listener's thread, unless a stop has begun: reloads what the caller
  // may change while the service runs, and gives the reverse proxies to trust from then on
  // (none keeps those trusted now). Without it, SIGHUP changes nothing.
  std::function<std::optional<TrustedProxies>()> onReload;
  // Customer connections open at once, idle or serving; one beyond is closed as soon as it is
  // accepted, so that the descriptors the rest of the process needs stay free.
  std::size_t maxConnections = 4096;
  // Customer connections that one client (an IPv4 address or an IPv6 /64, see ClientKey) holds
  // at once; one beyond is closed as soon as it is accepted. A trusted proxy carries many
  // customers: its connections count only in maxConnections.
  std::size_t connectionsPerClient = 256;
  // Bytes that the read buffers of unfinished request heads may hold together, beyond the
  // first kHeadAllowance of each; a head that would need more is answered 503 and its
  // connection closed.
  std::size_t headMemory = std::size_t{32} << 20;
};

// What each connection's read buffer may hold of a head outside headMemory: every usual head
// fits in it, so that customers are still served while others' long heads take the budget.
// Connections are bounded, and so is what they hold without the budget.
inline constexpr std::size_t kHeadAllowance = 2 * 1024;

// How long a stop waits for the requests in flight.
inline constexpr std::chrono::seconds kStopGrace{10};

// Listens on the address (every interface by default) and serves; tells systemd once it
// listens, and again when a stop begins. A listener that cannot be opened returns its error
// error, whose text names the address and the reason. Errors in accepting a connection later (out of
// descriptors or memory, for instance) never end the service: they are logged at most once a
// second and waited out. A connection beyond maxConnections or beyond its client's
// connectionsPerClient is closed at once, with at most one log line a second for each. SIGTERM or SIGINT stops the
// service gracefully: onStopped runs once the page requests in flight are done or kStopGrace has passed. SIGHUP reloads
// (onReload) and never ends the process.
Result<void> Serve(const ServerOptions& options, const PageHandler& page);

}  // namespace pw::web
