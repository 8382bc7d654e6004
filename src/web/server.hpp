// The HTTP/1.1 server: connections on a few I/O threads, each served by a coroutine that also runs
// the page and its awaited exchanges, and the read and write time-outs.
#pragma once

#include <chrono>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"
#include "web/http_types.hpp"
#include "web/server_options.hpp"

namespace pw::web {

// How long a stop waits for the requests in flight.
inline constexpr std::chrono::seconds kStopGrace{10};

// Listens on the address (every interface by default), or on the listening sockets `passed`
// by systemd when there are any, and serves; tells systemd once it listens, and again when a
// stop begins. A listener that cannot be opened or taken over returns its error, whose text
// names the address or the socket and the reason. Errors in accepting a connection later (out of
// descriptors or memory, for instance) never end the service: they are logged at most once a
// second and waited out. A connection beyond maxConnections or beyond its client's
// connectionsPerClient is closed at once, with at most one log line a second for each. SIGTERM or SIGINT stops the
// service gracefully: onStopped runs once the page requests in flight are done or kStopGrace has passed. SIGHUP reloads
// (onReload) and never ends the process. A stop closes this process's descriptors of the passed
// sockets and never shuts them down: they keep listening with systemd, and the connections that
// come until the next process takes them wait in their queue.
Result<void> Serve(const ServerOptions& options, const PageHandler& page, std::vector<UniqueFd> passed = {});

}  // namespace pw::web
