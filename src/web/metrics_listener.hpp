// The metrics listener: a second, small HTTP listener that answers GET /metrics with a text
// that the caller provides, on a thread of its own, apart from the customers' connections.
#pragma once

#include <functional>
#include <string>

#include "support/result.hpp"

namespace pw::web {

struct MetricsEndpoint {
  std::string address;  // an IP literal
  unsigned short port = 0;
  std::string contentType;
  std::function<std::string()> body;  // called for each scrape, on the listener's thread
};

// Opens the listener and serves it until the process ends. A listener that cannot be opened
// gives its error text, which names the address and the reason.
Result<void> ServeMetrics(MetricsEndpoint endpoint);

}  // namespace pw::web
