// The page's context made from the settings: one way, for the start and for each reload.
#pragma once

#include <memory>
#include <string>

#include "app/settings.hpp"
#include "page/index_handler.hpp"
#include "template/template.hpp"

namespace pw::app {

// What every context of the page shares with the one before it: the owners of the outside
// systems, made once at start, and the guards, whose counts go on across reloads.
struct PageOwners {
  salesforce::SalesforceSession* session = nullptr;
  teams::Notifier* notifier = nullptr;
  choices::ChoiceOutbox* choices = nullptr;
  std::shared_ptr<page::PageGuards> guards;
};

// The context of `appName`'s page, its schedules in `calendar`'s zone, with `templates` and the
// reloadable settings; the guards take the settings' limits (a reload hands out no fresh budget:
// the counts go on under them).
page::PageContext MakePageContext(std::string appName, page::CalendarOptions calendar, tmpl::TemplateSet templates,
                                  const Reloadable& settings, const PageOwners& owners);

}  // namespace pw::app
