// Running a system tool (ntfsresize, mkntfs) as a child process: an argument
// vector, never a shell; no input (a tool that asks reads end of file and
// says no); its output kept for the caller's log; its exit status returned.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::platform {

struct ToolResult {
    int exitStatus = -1;  // the tool's exit code; 128 + signal when killed
    std::string output;   // stdout and stderr as the tool wrote them
    bool Ok() const { return exitStatus == 0; }
};

// Where a tool is: the first folder of PATH, then /sbin and /usr/sbin, that
// holds an executable file of that name. Empty when none does.
std::string FindTool(const std::string& name);

// Runs argv[0] (a tool name, found with FindTool, or a path) with argv and
// waits for it. False with errno when the tool cannot be found or started;
// otherwise true, whatever the tool's exit status.
bool RunTool(const std::vector<std::string>& argv, ToolResult& result);

}  // namespace tarnwick::platform
