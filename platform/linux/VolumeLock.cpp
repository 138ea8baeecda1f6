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
#include <fstream>

#include "platform/linux/Descriptor.h"
#include "platform/linux/SysRoot.h"

namespace tarnwick::platform {

namespace {

// The file-system shutdown request of ext4, XFS, f2fs and btrfs: the file
// system stops all I/O to its device at once, without flushing its log.
constexpr unsigned long FileSystemShutdown = _IOR('X', 125, uint32_t);
constexpr uint32_t ShutdownNoLogFlush = 2;

constexpr long FuseMagic = 0x65735546;

// The mount id of an open descriptor, from /proc/self/fdinfo; -1 when unknown.
int MountIdOf(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    while (in >> key) {
        if (key == "mnt_id:") {
            int id = -1;
            in >> id;
            return id;
        }
    }
    return -1;
}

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

}  // namespace

std::vector<std::string> MountPointsOf(dev_t device) {
    std::vector<std::string> points;
    if (device == 0) return points;
    for (const MountEntry& entry : ReadMountTable())
        if (entry.device == device) points.insert(points.begin(), entry.mountPoint);
    return points;
}

int UnmountOne(const MountEntry& mount, int flags) {
    // The folder that holds the mount point is opened once, the mount point
    // checked through it and unmounted through it, never looked up by its
    // path again: a folder above it swapped for a symbolic link in between
    // (by anyone who may write the folder that holds that one) leads
    // nowhere else, and the mount point itself cannot be renamed while it is
    // one. (A descriptor of the mount itself would keep it busy.)
    const std::string point = SysPath(mount.mountPoint);
    const size_t slash = point.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == point.size()) return ESTALE;
    const std::string name = point.substr(slash + 1);
    if (name == "." || name == "..") return ESTALE;
    const std::string folder = slash == 0 ? "/" : point.substr(0, slash);
    const UniqueFd parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return ESTALE;
    const bool same = [&] {
        const UniqueFd fd(::openat(parent.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        return fd && MountIdOf(fd.Get()) == mount.mountId;
    }();
    if (!same) return ESTALE;
    // The folder's own descriptor link, then the one name in it.
    const std::string path = "/proc/self/fd/" + std::to_string(parent.Get()) + "/" + name;
    return ::umount2(path.c_str(), flags | UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
}

bool StopWritesOf(const MountEntry& mount) {
    int fd = ::open(SysPath(mount.mountPoint).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct statfs fs {};
    struct stat info {};
    bool stopped = false;
    // The folder must be the root of this very mount, of this device.
    if (MountIdOf(fd) == mount.mountId && ::fstat(fd, &info) == 0 && info.st_dev == mount.device) {
        if (::fstatfs(fd, &fs) == 0 && fs.f_type == FuseMagic) {
            stopped = AbortFuseConnection(info.st_dev);
        } else {
            uint32_t flags = ShutdownNoLogFlush;
            stopped = ::ioctl(fd, FileSystemShutdown, &flags) == 0;
        }
    }
    ::close(fd);
    return stopped;
}

bool FlushPartition(const std::string& node) {
    const UniqueFd fd(::open(SysPath(node).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    struct stat info {};
    return ::fstat(fd.Get(), &info) == 0 && S_ISBLK(info.st_mode) && ::fsync(fd.Get()) == 0 &&
           ::ioctl(fd.Get(), BLKFLSBUF, 0) == 0;
}

void ReleaseVolume(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace tarnwick::platform
