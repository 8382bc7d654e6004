// The commands of the binary: none runs the service; the others are listed by `--help`.
#pragma once

namespace pw::app {

// Runs the command that the arguments name and returns the process's exit status.
int RunCommand(int argc, char** argv);

}  // namespace pw::app
