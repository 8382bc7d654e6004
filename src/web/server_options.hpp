// What a server is started with: where it listens, its time-outs, its bounds, and what it calls
// at a stop and a reload.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "web/client_address.hpp"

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

}  // namespace pw::web
