// What every connection of one server shares: its options, the page, and the counts that a
// stop looks at.
#pragma once

#include <atomic>
#include <cstddef>

#include "web/server.hpp"

namespace pw::web {

struct ServerState {
  ServerState(const ServerOptions& o, const PageHandler& p) : options(o), page(p) {}
  const ServerOptions& options;
  const PageHandler& page;
  // Set once a stop was asked for: no new connection, no further request on a kept-alive one.
  std::atomic<bool> stopping{false};
  // Connections open, idle or serving.
  std::atomic<std::size_t> connections{0};
  // Set when a connection ends or stops holding its buffers; the listener then gives freed
  // memory back to the system.
  std::atomic<bool> memoryFreed{false};
};

}  // namespace pw::web
