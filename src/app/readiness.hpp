// Whether the service is ready for visitors, as /readyz on the metrics listener tells a load
// balancer: the templates are loaded, the last Salesforce sign-in or renewal succeeded, the
// notice spool can be written and no stop has begun.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "choices/choice_outbox.hpp"
#include "page/index_handler.hpp"
#include "salesforce/session.hpp"
#include "teams/outbox.hpp"

namespace pw::app {

// What readiness looks at. Each is asked on the metrics listener's thread at every probe, so each
// is cheap and never waits on a peer.
struct ReadinessProbes {
  std::function<bool()> templatesLoaded;
  std::function<bool()> salesforceSignedIn;
  // Why the notice spool cannot be written now (the outbox's own word), none when it can.
  std::function<std::optional<std::string>()> spoolFault;
  // Why the choice outbox cannot keep a choice now, none when it can.
  std::function<std::optional<std::string>()> choicesFault = [] { return std::optional<std::string>(); };
};

// The probes of the running service. The session's state is only read: the session renews
// itself when due, also with no visitor (a service out of rotation recovers on its own).
ReadinessProbes ServiceProbes(const page::IndexHandler& page, const salesforce::SalesforceSession& session,
                              const teams::Outbox& outbox, const choices::ChoiceOutbox& choices);

class Readiness {
 public:
  explicit Readiness(ReadinessProbes probes) : probes_(std::move(probes)) {}

  // A graceful stop has begun: the service is not ready from then on. Safe from any thread.
  void MarkStopping() { stopping_.store(true); }

  // None when ready; otherwise one line that says why, such as "not ready: stopping". Its texts
  // hold no secret and nothing a peer sent: they are fixed, but for the spool's system error
  // ("not ready: the notice spool cannot be written (write spool/...: No space left on device)").
  std::optional<std::string> NotReady() const;

 private:
  ReadinessProbes probes_;
  std::atomic<bool> stopping_{false};
};

}  // namespace pw::app
