// Word to systemd (a Type=notify unit) about the service's state. Without NOTIFY_SOCKET in
// the environment, as when run by hand, these do nothing.
#pragma once

namespace pw::service_manager {

// The service listens and serves.
void NotifyReady();
// A graceful stop has begun.
void NotifyStopping();
// A reload has begun; NotifyReady() tells that it ended, whatever its outcome.
void NotifyReloading();

}  // namespace pw::service_manager
