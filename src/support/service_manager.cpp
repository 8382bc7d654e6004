#include "support/service_manager.hpp"

#include <systemd/sd-daemon.h>
#include <time.h>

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

}  // namespace pw::service_manager
