// tarnwick-cli: the same discovery, run control, jobs and progress monitor
// as the window, driven from a terminal or a script.
#pragma once

#include <signal.h>

namespace tarnwick::cli {

enum ExitStatus : int { ExitDone = 0, ExitFailed = 1, ExitUsage = 2 };

// The whole program. Blocks SIGINT, SIGTERM and SIGHUP in the calling
// thread first, before any other thread exists.
int RunCli(int argc, char** argv);

// The signals that ask a run to stop: SIGINT, SIGTERM, SIGHUP.
sigset_t StopSignals();

}  // namespace tarnwick::cli
