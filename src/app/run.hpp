// The service entry: start-up in its fixed order, the Salesforce session, then serving; and
// `check`, which runs the same start-up without serving.
#pragma once

namespace pw::app {

// Runs the service; returns only an exit status for a failure at start.
int Run();

// Runs the start-up steps and the Salesforce sign-in, then writes "configuration OK" and
// returns 0. A failure ends the process with the service's own message and exit status.
// Opens no listener and posts nothing to Teams.
int Check();

}  // namespace pw::app
