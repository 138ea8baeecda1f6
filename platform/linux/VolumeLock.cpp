#include "platform/linux/VolumeLock.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/MountTable.h"

namespace tarnwick::platform {

namespace {

// Unmounts every mount of `device` with `flags`; 0 or the last errno.
int UnmountEvery(dev_t device, int flags) {
    int lastError = 0;
    for (const std::string& mountPoint : MountPointsOf(device))
        if (::umount2(mountPoint.c_str(), flags) != 0) lastError = errno;
    if (MountPointsOf(device).empty()) return 0;
    return lastError ? lastError : EBUSY;
}

}  // namespace

int OpenVolume(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }

dev_t DeviceNumberOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return 0;
    if (!S_ISBLK(info.st_mode)) {
        errno = ENOTBLK;
        return 0;
    }
    return info.st_rdev;
}

std::vector<std::string> MountPointsOf(dev_t device) {
    std::vector<std::string> points;
    if (device == 0) return points;
    for (const MountEntry& entry : ReadMountTable())
        if (entry.device == device) points.insert(points.begin(), entry.mountPoint);
    return points;
}

int UnmountAll(dev_t device) { return UnmountEvery(device, 0); }

int DetachAll(dev_t device) { return UnmountEvery(device, MNT_DETACH); }

bool HoldExclusive(const std::string& path, int& fd) {
    int exclusive = ::open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (exclusive < 0) return false;
    if (fd >= 0) ::close(fd);
    fd = exclusive;
    return true;
}

void ReleaseVolume(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace tarnwick::platform
