// Word to systemd (a Type=notify unit) about the service's state, and the listening sockets
// that a socket unit hands over. Without NOTIFY_SOCKET in the environment, as when run by
// hand, the notices do nothing; without LISTEN_FDS no socket is handed over.
#pragma once

#include <string>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace pw::service_manager {

// The service listens and serves.
void NotifyReady();
// A graceful stop has begun.
void NotifyStopping();
// A reload has begun; NotifyReady() tells that it ended, whatever its outcome.
void NotifyReloading();

// A listening socket that systemd holds for the service, with the name that its socket unit
// gives it (FileDescriptorName=; "unknown" when the launcher gave none).
struct PassedSocket {
  UniqueFd fd;
  std::string name;
};

// Takes the sockets passed to this process (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES) and
// clears those variables, so that they are taken once; none when none were passed to this
// process. Each must be a listening TCP socket: otherwise, or when the variables are
// malformed, the error names the socket. Writes the environment: call it before any other
// thread starts.
Result<std::vector<PassedSocket>> TakeListeningSockets();

}  // namespace pw::service_manager
