// The metrics listener: a second, small HTTP listener that answers GET /metrics with a text
// that the caller provides, on a thread of its own, apart from the customers' connections. It
// also answers the probes of a load balancer or an orchestrator: GET /healthz (200 while the
// process serves) and GET /readyz (200, or 503 with the reason); HEAD is answered wherever GET is,
// with GET's head. It keeps answering while the customers' listener finishes its requests at a stop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace pw::web {

struct MetricsEndpoint {
  std::string address;  // an IP literal
  unsigned short port = 0;
  std::string contentType;
  std::function<std::string()> body;  // called for each scrape, on the listener's thread
  // Called for each GET /readyz, on the listener's thread: none when ready, otherwise the one
  // line that says why. Unset: always ready.
  std::function<std::optional<std::string>()> notReady;
  // Listening sockets that systemd passed for the metrics: served instead of address and port.
  std::vector<UniqueFd> passed;
};

// Opens the listener (or takes over the passed sockets) and serves it until the process ends.
// A listener that cannot be opened gives its error text, which names the address and the
// reason.
Result<void> ServeMetrics(MetricsEndpoint endpoint);

}  // namespace pw::web
