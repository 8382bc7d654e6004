// Whether the service is ready for visitors, as /readyz on the metrics listener tells a load
// balancer: the templates are loaded, the last Salesforce sign-in or renewal succeeded, the
// notice spool can be written and no stop has begun.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "page/index_handler.hpp"
#include "salesforce/session.hpp"
#include "teams/outbox.hpp"

namespace pw::app {

// What readiness looks at. Each is asked on the metrics listener's thread at every probe, so each
// is cheap and never waits on a peer.
struct ReadinessProbes {
  std::function<bool()> templatesLoaded;
  std::function<bool()> salesforceSignedIn;
  std::function<bool()> spoolWritable;
};

// The probes of the running service. The session's state is only read: the session renews
// itself when due, also with no visitor (a service out of rotation recovers on its own).
ReadinessProbes ServiceProbes(const page::IndexHandler& page, const salesforce::SalesforceSession& session,
                              const teams::Outbox& outbox);

class Readiness {
 public:
  explicit Readiness(ReadinessProbes probes) : probes_(std::move(probes)) {}

  // A graceful stop has begun: the service is not ready from then on. Safe from any thread.
  void MarkStopping() { stopping_.store(true); }

  // None when ready; otherwise one line that says why, such as "not ready: stopping". Its texts
  // are fixed: no secret and nothing a peer sent.
  std::optional<std::string> NotReady() const;

 private:
  ReadinessProbes probes_;
  std::atomic<bool> stopping_{false};
};

}  // namespace pw::app
