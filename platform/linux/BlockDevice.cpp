#include "platform/linux/BlockDevice.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/linux/SysRoot.h"

namespace tarnwick::platform {

namespace {

constexpr int LockAttempts = 10;
constexpr useconds_t LockPauseMicroseconds = 100'000;

std::string SysfsNode(dev_t device) {
    return SysPath("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)));
}

// For a loop device: whether its backing file can still be reached.
// True when the device is no loop device or its file is fine.
bool LoopBackingReachable(dev_t device) {
    std::ifstream in(SysfsNode(device) + "/loop/backing_file");
    std::string backing;
    if (!in || !std::getline(in, backing) || backing.empty()) return true;
    struct stat info {};
    if (::stat(backing.c_str(), &info) == 0) return true;
    return !(errno == ENOTCONN || errno == ENODEV || errno == ENXIO || errno == EIO);
}

}  // namespace

bool LockDisk(int fd) {
    for (int attempt = 1;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK || attempt == LockAttempts) return false;
        ::usleep(LockPauseMicroseconds);
    }
}

void UnlockDisk(int fd) {
    if (fd >= 0) ::flock(fd, LOCK_UN);
}

namespace {

// Whether `device` is a loop device of this machine, whatever the test root.
bool MachineLoopDevice(dev_t device) {
    struct stat info {};
    const std::string folder = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    return ::stat((folder + "/loop").c_str(), &info) == 0;
}

bool IsListed(const struct stat& info, const ListedDisk& listed) {
    if (!S_ISBLK(info.st_mode) || info.st_rdev != listed.device) return false;
    if (listed.sequence != 0 && DiskSequenceOf(info.st_rdev) != listed.sequence) return false;
    return SysRoot().empty() || MachineLoopDevice(info.st_rdev);
}

constexpr unsigned LoopMajor = 7;

// A loop device with its file detached keeps its sysfs node: it is gone
// all the same.
bool Present(dev_t device) {
    if (!DeviceNodePresent(device)) return false;
    if (major(device) != LoopMajor) return true;
    struct stat info {};
    return ::stat((SysfsNode(device) + "/loop/backing_file").c_str(), &info) == 0;
}

// A reader's lock: shared, retried for a moment like LockDisk.
bool LockDiskShared(int fd) {
    for (int attempt = 1;; ++attempt) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK || attempt == LockAttempts) return false;
        ::usleep(LockPauseMicroseconds);
    }
}

void CloseKeepingErrno(int& fd) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    fd = -1;
    errno = error;
}

}  // namespace

DiskOpening OpenListedDisk(const std::string& path, const ListedDisk& listed, bool exclusive, int& fd, bool readOnly) {
    fd = -1;
    if (listed.device == 0) return DiskOpening::NotTheDisk;
    if (!Present(listed.device)) return DiskOpening::Gone;

    int node = ::open(SysPath(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (node < 0) return errno == ENOENT ? DiskOpening::Gone : DiskOpening::Failed;
    struct stat info {};
    if (::fstat(node, &info) != 0 || !IsListed(info, listed)) {
        CloseKeepingErrno(node);
        return DiskOpening::NotTheDisk;
    }
    // Reopening the looked-at node through its descriptor opens that very
    // inode, whatever has been put at the path since.
    const std::string self = "/proc/self/fd/" + std::to_string(node);
    fd = ::open(self.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_DIRECT | O_CLOEXEC | (exclusive ? O_EXCL : 0));
    CloseKeepingErrno(node);
    if (fd < 0) return DiskOpening::Failed;
    if (::fstat(fd, &info) != 0 || !IsListed(info, listed)) {
        CloseKeepingErrno(fd);
        return DiskOpening::NotTheDisk;
    }
    if (!(readOnly ? LockDiskShared(fd) : LockDisk(fd))) {
        CloseKeepingErrno(fd);
        return DiskOpening::Failed;
    }
    return DiskOpening::Opened;
}

uint64_t DiskSequenceOf(dev_t device) {
    std::ifstream in(SysfsNode(device) + "/diskseq");
    uint64_t sequence = 0;
    if (!(in >> sequence)) return 0;
    return sequence;
}

bool DiskReadOnly(dev_t device) {
    std::ifstream in(SysfsNode(device) + "/ro");
    int readOnly = 0;
    return (in >> readOnly) && readOnly != 0;
}

bool HandleReadOnly(int fd) {
    int readOnly = 0;
    return fd >= 0 && ::ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly != 0;
}

void CloseDevice(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

namespace {

IoResult ResultOf(ssize_t n) {
    IoResult result;
    if (n < 0)
        result.error = errno;
    else
        result.bytes = static_cast<uint64_t>(n);
    return result;
}

}  // namespace

IoResult WriteAt(int fd, const void* buffer, size_t length, uint64_t offset) {
    return ResultOf(::pwrite(fd, buffer, length, static_cast<off_t>(offset)));
}

IoResult ReadAt(int fd, void* buffer, size_t length, uint64_t offset) {
    return ResultOf(::pread(fd, buffer, length, static_cast<off_t>(offset)));
}

uint64_t DeviceSize(int fd) {
    uint64_t size = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return 0;
    return size;
}

uint32_t LogicalSectorSize(int fd) {
    int size = 0;
    if (::ioctl(fd, BLKSSZGET, &size) != 0 || size <= 0) return 0;
    return static_cast<uint32_t>(size);
}

void* AllocatePages(size_t length) {
    if (length == 0) {
        errno = EINVAL;
        return nullptr;
    }
    void* pages = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void FreePages(void* pages, size_t length) {
    if (pages) ::munmap(pages, length);
}

ZeroPages::ZeroPages(size_t length) : data_(nullptr), length_(0) {
    if (length == 0) return;
    void* pages = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) return;
    data_ = pages;
    length_ = length;
}

ZeroPages::~ZeroPages() { FreePages(data_, length_); }

bool DeviceNodePresent(dev_t device) {
    struct stat info {};
    return ::stat(SysfsNode(device).c_str(), &info) == 0;
}

bool DeviceVanished(int fd, int error) {
    if (error == ENODEV || error == ENXIO) return true;
    if (error != EIO) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return true;
    if (!S_ISBLK(info.st_mode)) return false;
    return !DeviceNodePresent(info.st_rdev) || !LoopBackingReachable(info.st_rdev);
}

}  // namespace tarnwick::platform
