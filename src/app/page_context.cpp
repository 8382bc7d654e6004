#include "app/page_context.hpp"

#include <utility>

namespace pw::app {

page::PageContext MakePageContext(std::string appName, page::CalendarOptions calendar, tmpl::TemplateSet templates,
                                  const Reloadable& settings, const PageOwners& owners) {
  page::PageContext context;
  context.appName = std::move(appName);
  context.calendar = std::move(calendar);
  context.tpl = std::make_shared<const tmpl::TemplateSet>(std::move(templates));
  context.session = owners.session;
  context.notifier = owners.notifier;
  context.choices = owners.choices;
  context.signer = settings.linkSigner;
  context.guards = owners.guards;
  context.guards->Apply(settings.pageLimits);
  if (!settings.contentSecurityPolicy.empty()) context.contentSecurityPolicy = settings.contentSecurityPolicy;
  return context;
}

}  // namespace pw::app
