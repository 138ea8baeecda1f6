// tarnwick-cli: the same discovery, run control, jobs and progress monitor
// as the window, driven from a terminal or a script.
#pragma once

namespace tarnwick::cli {

enum ExitStatus : int { ExitDone = 0, ExitFailed = 1, ExitUsage = 2 };

// The whole program. Blocks SIGINT, SIGTERM and SIGHUP in the calling
// thread first, before any other thread exists.
int RunCli(int argc, char** argv);

}  // namespace tarnwick::cli
