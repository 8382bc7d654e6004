// The service entry: start-up in its fixed order, the Salesforce session, then serving.
#pragma once

namespace pw::app {

// Runs the service; returns only an exit status for a failure at start.
int Run();

}  // namespace pw::app
