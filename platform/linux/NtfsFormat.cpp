#include "platform/linux/NtfsFormat.h"

#include "platform/linux/SysRoot.h"

namespace tarnwick::platform {

std::vector<std::string> NtfsFormatArguments(const NtfsFormatRequest& request) {
    // The partition's start is given rather than left to mkntfs, which
    // cannot ask every kind of disk for it.
    return {NtfsFormatTool,
            "--quick",
            "--force",
            "--label",
            request.label,
            "--cluster-size",
            std::to_string(request.clusterBytes),
            "--partition-start",
            std::to_string(request.startSector),
            SysPath(request.partitionPath)};
}

bool StartNtfsFormat(RunningTool& tool, const NtfsFormatRequest& request) {
    return tool.Start(NtfsFormatArguments(request));
}

}  // namespace tarnwick::platform
