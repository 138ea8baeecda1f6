// Putting a new NTFS file system on a partition with mkntfs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/ToolProcess.h"

namespace tarnwick::platform {

// The tool the format needs; the format is offered only where it is found.
inline constexpr const char* NtfsFormatTool = "mkntfs";

// mkntfs's arguments for a quick, forced format of the partition node
// `partitionPath` (under the system root), labelled `label`, with clusters
// of `clusterBytes`; no compression.
std::vector<std::string> NtfsFormatArguments(const std::string& partitionPath, const std::string& label,
                                             uint32_t clusterBytes);

// Starts that format in `tool`, to be polled and, when needed, ended. False
// with errno when mkntfs cannot be found or started.
bool StartNtfsFormat(RunningTool& tool, const std::string& partitionPath, const std::string& label,
                     uint32_t clusterBytes);

}  // namespace tarnwick::platform
