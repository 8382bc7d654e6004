#include "support/service_manager.hpp"

#include <systemd/sd-daemon.h>

namespace pw::service_manager {

// NOTIFY_SOCKET is left in the environment (unset_environment 0): the variable is read by no
// one else, and clearing it would write the environment while other threads may read it.
void NotifyReady() { ::sd_notify(0, "READY=1"); }

void NotifyStopping() { ::sd_notify(0, "STOPPING=1"); }

}  // namespace pw::service_manager
