#include "support/service_manager.hpp"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace pw::service_manager {

// NOTIFY_SOCKET is left in the environment (unset_environment 0): the variable is read by no
// one else, and clearing it would write the environment while other threads may read it.
void NotifyReady() { ::sd_notify(0, "READY=1"); }

void NotifyStopping() { ::sd_notify(0, "STOPPING=1"); }

// With the time the reload began, as systemd asks of a Type=notify-reload service.
void NotifyReloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  auto micros =
      static_cast<unsigned long long>(now.tv_sec) * 1'000'000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000;
  ::sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", micros);
}

Result<std::vector<PassedSocket>> TakeListeningSockets() {
  char** names = nullptr;
  int count = ::sd_listen_fds_with_names(1, &names);
  if (count < 0) {
    return Error{std::string("the sockets from systemd (LISTEN_FDS) cannot be taken: ") + std::strerror(-count)};
  }
  std::vector<PassedSocket> passed;
  passed.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Every descriptor is owned from here, so that none is left open when one is refused.
    passed.push_back({UniqueFd(SD_LISTEN_FDS_START + i), names && names[i] ? names[i] : "unknown"});
  }
  if (names) {
    for (char** name = names; *name; ++name) std::free(*name);
    std::free(static_cast<void*>(names));
  }
  for (const PassedSocket& socket : passed) {
    // An AF_UNIX stream or a datagram socket could not take TCP clients.
    if (::sd_is_socket_inet(socket.fd.Get(), AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
      return Error{"socket " + std::to_string(socket.fd.Get()) + " (\"" + socket.name +
                   "\") from systemd is not a listening TCP socket: its unit needs ListenStream= with a port or an "
                   "address and a port"};
    }
  }
  return passed;
}

}  // namespace pw::service_manager
