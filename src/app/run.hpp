// The service entry: start-up in its fixed order, the Salesforce session, then serving.
#pragma once

namespace pw::app {

// Runs the command named by the first argument ("link"), or with none, the service; returns
// the command's exit status, or the service's for a failure at start.
int Run(int argc, char** argv);

}  // namespace pw::app
