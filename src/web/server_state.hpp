// What every connection of one server shares: its options, the page, the counts that a stop
// looks at, and the shares of connections and memory that clients take.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "support/memory_budget.hpp"
#include "support/replaceable.hpp"
#include "web/client_connections.hpp"
#include "web/http_types.hpp"
#include "web/server_options.hpp"

namespace pw::web {

struct ServerState {
  ServerState(const ServerOptions& o, const PageHandler& p)
      : options(o),
        page(p),
        clients(o.connectionsPerClient),
        headMemory(o.headMemory),
        trusted_(std::make_shared<const TrustedProxies>(o.trustedProxies)) {}
  const ServerOptions& options;
  const PageHandler& page;
  // The connections each client holds; a trusted proxy's are not counted.
  ClientConnections clients;
  // What the read buffers of unfinished heads hold beyond each one's allowance.
  MemoryBudget headMemory;

  // The reverse proxies trusted now: the options' until a reload changes them.
  std::shared_ptr<const TrustedProxies> Trusted() const { return trusted_.Get(); }
  void Trust(TrustedProxies proxies) { trusted_.Replace(std::make_shared<const TrustedProxies>(std::move(proxies))); }

  // Set once a stop was asked for: no new connection, no further request on a kept-alive one.
  std::atomic<bool> stopping{false};
  // Connections open, idle or serving.
  std::atomic<std::size_t> connections{0};
  // Set when a connection ends or stops holding its buffers; the listener then gives freed
  // memory back to the system.
  std::atomic<bool> memoryFreed{false};

 private:
  Replaceable<TrustedProxies> trusted_;
};

}  // namespace pw::web
