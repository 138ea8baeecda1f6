#include "platform/linux/NtfsFormat.h"

#include "platform/linux/SysRoot.h"

namespace tarnwick::platform {

std::vector<std::string> NtfsFormatArguments(const std::string& partitionPath, const std::string& label,
                                             uint32_t clusterBytes) {
    return {NtfsFormatTool, "--quick", "--force", "--label", label, "--cluster-size", std::to_string(clusterBytes),
            SysPath(partitionPath)};
}

bool StartNtfsFormat(RunningTool& tool, const std::string& partitionPath, const std::string& label,
                     uint32_t clusterBytes) {
    return tool.Start(NtfsFormatArguments(partitionPath, label, clusterBytes));
}

}  // namespace tarnwick::platform
