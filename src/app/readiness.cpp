#include "app/readiness.hpp"

namespace pw::app {

ReadinessProbes ServiceProbes(const page::IndexHandler& page, const salesforce::SalesforceSession& session,
                              const teams::Outbox& outbox, const choices::ChoiceOutbox& choices) {
  return ReadinessProbes{
      [&page] {
        std::shared_ptr<const page::PageContext> context = page.Current();
        return context->tpl && context->tpl->Has("base");
      },
      [&session] { return session.SignedIn(); },
      [&outbox] { return outbox.SpoolFault(); },
      [&choices] { return choices.Fault(); },
  };
}

std::optional<std::string> Readiness::NotReady() const {
  // A stop comes first: the balancer must stop sending visitors whatever else is wrong.
  if (stopping_.load()) return "not ready: stopping";
  if (!probes_.templatesLoaded()) return "not ready: the page template \"base\" is not loaded";
  if (!probes_.salesforceSignedIn()) return "not ready: the Salesforce session could not be renewed";
  if (auto fault = probes_.spoolFault()) return "not ready: the notice spool cannot be written (" + *fault + ")";
  if (auto fault = probes_.choicesFault()) return "not ready: the choice outbox cannot be written (" + *fault + ")";
  return std::nullopt;
}

}  // namespace pw::app
