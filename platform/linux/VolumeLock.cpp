#include "platform/linux/VolumeLock.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/MountTable.h"
#include "platform/linux/SysRoot.h"

namespace tarnwick::platform {

namespace {

// The file-system shutdown request of ext4, XFS, f2fs and btrfs: the file
// system stops all I/O to its device at once, without flushing its log.
constexpr unsigned long FileSystemShutdown = _IOR('X', 125, uint32_t);
constexpr uint32_t ShutdownNoLogFlush = 2;

constexpr long FuseMagic = 0x65735546;

// Ends the connection of a FUSE file system: its server gets no more
// requests and lets go of the device. The control folder is mounted first
// where the system has not done so.
bool AbortFuseConnection(dev_t connection) {
    const std::string folder = SysPath("/sys/fs/fuse/connections");
    // Connections are named by the kernel's own form of the file system's
    // device number, major << 20 | minor (a block device's for fuseblk).
    const unsigned long encoded = (static_cast<unsigned long>(::major(connection)) << 20) | ::minor(connection);
    const std::string abort = folder + "/" + std::to_string(encoded) + "/abort";
    if (::access(abort.c_str(), W_OK) != 0) ::mount("fusectl", folder.c_str(), "fusectl", 0, nullptr);
    int fd = ::open(abort.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, "1", 1) == 1;
    ::close(fd);
    return ok;
}

// Stops one mounted file system from writing to its device: a kernel file
// system is shut down at once (without flushing its log), a FUSE one has
// its connection ended. False when neither is possible.
bool StopWritesAt(const std::string& mountPoint) {
    int fd = ::open(SysPath(mountPoint).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct statfs fs {};
    struct stat info {};
    bool stopped = false;
    if (::fstatfs(fd, &fs) == 0 && fs.f_type == FuseMagic && ::fstat(fd, &info) == 0) {
        stopped = AbortFuseConnection(info.st_dev);
    } else {
        uint32_t flags = ShutdownNoLogFlush;
        stopped = ::ioctl(fd, FileSystemShutdown, &flags) == 0;
    }
    ::close(fd);
    return stopped;
}

}  // namespace

bool StopWrites(dev_t device) {
    bool all = true;
    for (const std::string& mountPoint : MountPointsOf(device)) all = StopWritesAt(mountPoint) && all;
    return all;
}

namespace {

// Unmounts every mount of `device` with `flags`; 0 or the last errno.
int UnmountEvery(dev_t device, int flags) {
    int lastError = 0;
    for (const std::string& mountPoint : MountPointsOf(device)) {
        if (::umount2(SysPath(mountPoint).c_str(), flags) != 0) lastError = errno;
    }
    if (MountPointsOf(device).empty()) return 0;
    return lastError ? lastError : EBUSY;
}

}  // namespace

int OpenVolume(const std::string& path) { return ::open(SysPath(path).c_str(), O_RDWR | O_CLOEXEC); }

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
    int exclusive = ::open(SysPath(path).c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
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
