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

int OpenDiskForWrite(const std::string& path) {
    int fd = ::open(SysPath(path).c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return -1;
    for (int attempt = 1;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK || attempt == LockAttempts) break;
        ::usleep(LockPauseMicroseconds);
    }
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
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
