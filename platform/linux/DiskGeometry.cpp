#include "platform/linux/DiskGeometry.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <stddef.h>

#include <cerrno>

namespace tarnwick::platform {

bool ReadDiskGeometry(int fd, DiskGeometry& geometry) {
    geometry = {};
    struct stat info;
    if (::fstat(fd, &info) != 0) return false;
    if (S_ISREG(info.st_mode)) {
        geometry.diskSize = static_cast<uint64_t>(info.st_size);
        geometry.bytesPerSector = 512;
        return true;
    }
    if (!S_ISBLK(info.st_mode)) {
        errno = ENOTBLK;
        return false;
    }
    uint64_t size = 0;
    int sectorSize = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return false;
    if (::ioctl(fd, BLKSSZGET, &sectorSize) != 0) return false;
    geometry.diskSize = size;
    geometry.bytesPerSector = sectorSize > 0 ? static_cast<uint32_t>(sectorSize) : 0;
    return true;
}

}  // namespace tarnwick::platform
