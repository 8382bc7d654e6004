// The service entry: start-up in its fixed order, the Salesforce session, then serving; and
// `check`, which runs the same start-up without serving.
#pragma once

namespace pw::app {

// Runs the service; returns only an exit status for a failure at start.
int Run();

// Runs the start-up steps and the Salesforce sign-in, binds and releases the listeners, tries
// the spool folder and the key file, then writes the Teams notice format in use and
// "configuration OK" and returns 0. With `notify` it first posts one test notice to Teams and
// writes the reply. A failure ends the process with the service's own message and exit status.
int Check(bool notify = false);

// The templates and the settings alone, as a reload reads them (`check --offline`, which the
// packaged unit runs before it signals a reload): writes "templates and settings OK" and
// returns 0, or ends the process with the start's message and a non-zero status.
int CheckOffline();

}  // namespace pw::app
