// Putting a new NTFS file system on a partition with mkntfs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/ToolProcess.h"

namespace tarnwick::platform {

// The tool the format needs; the format is offered only where it is found.
inline constexpr const char* NtfsFormatTool = "mkntfs";

struct NtfsFormatRequest {
    std::string partitionPath;  // the partition's node (under the system root)
    uint64_t startSector = 0;   // where the partition starts on its disk (the boot sector's hidden sectors)
    std::string label;
    uint32_t clusterBytes = 4096;
};

// mkntfs's arguments for a quick, forced format as `request` asks; no
// compression.
std::vector<std::string> NtfsFormatArguments(const NtfsFormatRequest& request);

// Starts that format in `tool`, to be polled and, when needed, ended. False
// with errno when mkntfs cannot be found or started.
bool StartNtfsFormat(RunningTool& tool, const NtfsFormatRequest& request);

}  // namespace tarnwick::platform
