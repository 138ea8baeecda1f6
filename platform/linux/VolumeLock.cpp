#include "platform/linux/VolumeLock.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/MountTable.h"

namespace tarnwick::platform {

namespace {

// The file-system shutdown request of ext4, XFS, f2fs and btrfs: the file
// system stops all I/O to its device at once, without flushing its log.
constexpr unsigned long FileSystemShutdown = _IOR('X', 125, uint32_t);
constexpr uint32_t ShutdownNoLogFlush = 2;

// A forced dismount must leave no file system behind that could still write
// to the device: a lazily detached one with open files would write its last
// metadata over the job's data when those files close. File systems that
// cannot be shut down so are only detached.
void StopWrites(const std::string& mountPoint) {
    int fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    uint32_t flags = ShutdownNoLogFlush;
    (void)::ioctl(fd, FileSystemShutdown, &flags);
    ::close(fd);
}

// Unmounts every mount of `device` with `flags`; 0 or the last errno.
int UnmountEvery(dev_t device, int flags) {
    int lastError = 0;
    for (const std::string& mountPoint : MountPointsOf(device)) {
        if (flags & MNT_DETACH) StopWrites(mountPoint);
        if (::umount2(mountPoint.c_str(), flags) != 0) lastError = errno;
    }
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

bool FlushVolume(int fd) {
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    return ::ioctl(fd, BLKFLSBUF, 0) == 0 && ok;
}

void ReleaseVolume(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace tarnwick::platform
