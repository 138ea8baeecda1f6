// Running a system tool (ntfsresize, mkntfs) as a child process: an argument
// vector, never a shell; no input (a tool that asks reads end of file and
// says no); its output kept for the caller's log; its exit status returned.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/linux/Descriptor.h"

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

// A tool started and left to run, for a caller that looks at it now and
// then (a format polled every 500 ms) and may end it before it is done.
// Started as RunTool starts one; its output is kept as it comes. The tool is
// ended and waited for when the object goes, so no child outlives it.
class RunningTool {
public:
    RunningTool() = default;
    ~RunningTool();
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    // False with errno when the tool cannot be found or started.
    bool Start(const std::vector<std::string>& argv);
    // Takes what the tool has written so far, without waiting. True once it
    // has ended; Result() then holds its exit status and all its output.
    bool Finished();
    // Ends the tool (SIGTERM, then SIGKILL when it does not go within a
    // second) and waits for it. Nothing when it is not running.
    void End();
    const ToolResult& Result() const { return result_; }
    pid_t Pid() const { return pid_; }  // -1 before Start and once reaped

private:
    void Drain();
    void Reap(int status);

    pid_t pid_ = -1;
    UniqueFd output_;
    ToolResult result_;
};

}  // namespace tarnwick::platform
