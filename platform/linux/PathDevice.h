// Which block device holds a file or the folder it would be created in.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarnwick::platform {

// The device (major:minor) of the file system that holds `path`, or of the
// nearest existing folder above it when the file does not exist yet; 0 when
// none can be found. Symbolic links are followed.
dev_t DeviceOfPath(const std::string& path);

}  // namespace tarnwick::platform
