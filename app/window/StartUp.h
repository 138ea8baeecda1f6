// The program's start-up: its folder, the command line, the log, the main
// window and the event loop.
#pragma once

#include <string>
#include <vector>

namespace tarnwick {

// The whole start-up and the event loop; the process exit code: 1 when the
// program's own path cannot be found, 0 otherwise.
int RunTarnwick(int argc, char** argv);

// The folder of the file that `link` (as a rule /proc/self/exe) points to.
// Returns 0 and fills folder, or the errno of the failure; a path of
// PATH_MAX or more characters fails with ENAMETOOLONG.
int ProgramFolderOf(const char* link, std::string& folder);

// Sets fileLogLevel and debugMode from the arguments after the first:
// "-l" (file log) and "-d" (debug), either case; everything else is ignored.
void ParseCommandLine(const std::vector<std::string>& arguments);

// Whether the format tools are present: mkntfs as an executable file in one
// of the folders of searchPath (colon-separated, like PATH). Decides whether
// the Reformat action is offered.
bool FormatToolsPresent(const std::string& searchPath);
// The folders looked in by default: PATH, then /sbin and /usr/sbin.
std::string DefaultToolSearchPath();
inline bool FormatToolsPresent() { return FormatToolsPresent(DefaultToolSearchPath()); }

}  // namespace tarnwick
