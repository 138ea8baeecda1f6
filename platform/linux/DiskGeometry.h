// Size and sector size of an open disk: a block device, or a plain image
// file standing in for one.
#pragma once

#include <cstdint>

namespace tarnwick::platform {

struct DiskGeometry {
    uint64_t diskSize = 0;        // bytes
    uint32_t bytesPerSector = 0;  // logical sector size; 512 for a plain file
};

// False with errno when the device cannot be asked.
bool ReadDiskGeometry(int fd, DiskGeometry& geometry);

}  // namespace tarnwick::platform
