#include "platform/linux/NtfsResize.h"

#include <vector>

#include "platform/linux/SysRoot.h"

namespace tarnwick::platform {

namespace {

std::vector<std::string> ResizeArguments(const std::string& node, uint64_t partitionBytes, bool trial) {
    std::vector<std::string> argv{"ntfsresize", "--force", "--no-progress-bar"};
    if (trial) argv.push_back("--no-action");
    argv.push_back("--size");
    argv.push_back(std::to_string(partitionBytes));
    argv.push_back(node);
    return argv;
}

}  // namespace

bool ResizeNtfs(const std::string& partitionPath, uint64_t partitionBytes, ToolResult& result) {
    const std::string node = SysPath(partitionPath);
    ToolResult trial;
    if (!RunTool(ResizeArguments(node, partitionBytes, true), trial)) return false;
    if (!trial.Ok()) {
        result = trial;
        return true;
    }
    if (!RunTool(ResizeArguments(node, partitionBytes, false), result)) return false;
    result.output = trial.output + result.output;
    return true;
}

}  // namespace tarnwick::platform
