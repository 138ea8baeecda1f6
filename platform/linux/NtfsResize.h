// Growing an NTFS file system to fill its partition, with ntfsresize.
#pragma once

#include <cstdint>
#include <string>

#include "platform/linux/ToolProcess.h"

namespace tarnwick::platform {

// Resizes the NTFS file system on the partition node `partitionPath` (under
// the system root) to fit a partition of `partitionBytes` bytes; the file
// system keeps the partition's last sector for its backup boot sector. A
// trial run (--no-action) comes first and the real one only when it passes;
// neither asks anything (--force). `result` holds the last run's exit status
// and the output of both. False with errno when ntfsresize cannot be run;
// otherwise true, and result.Ok() tells whether the resize succeeded.
bool ResizeNtfs(const std::string& partitionPath, uint64_t partitionBytes, ToolResult& result);

}  // namespace tarnwick::platform
