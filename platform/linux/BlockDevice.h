// Raw access to whole block devices: open for writing past the page cache,
// page-aligned buffers, reads and writes at explicit 64-bit offsets, and
// telling a device that has gone from one that merely failed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::platform {

// What one read or write did: the bytes moved and, when it failed, errno.
struct IoResult {
    uint64_t bytes = 0;
    int error = 0;  // 0 when the call succeeded
    bool Ok() const { return error == 0; }
};

// Opens a whole disk O_RDWR | O_DIRECT | O_CLOEXEC and takes flock(LOCK_EX)
// on it, so that udev and automounters keep off it while a job holds it.
// The lock is tried a few times without blocking (udev holds a shared lock
// for a moment while it probes). Returns the descriptor, or -1 with errno.
int OpenDiskForWrite(const std::string& path);

// Closes a descriptor (and with it the lock) and sets it to -1.
void CloseDevice(int& fd);

// One pwrite / pread at `offset`. A short count is passed up as it is.
IoResult WriteAt(int fd, const void* buffer, size_t length, uint64_t offset);
IoResult ReadAt(int fd, void* buffer, size_t length, uint64_t offset);

// Size in bytes (BLKGETSIZE64) and logical sector size (BLKSSZGET); 0 with
// errno on failure.
uint64_t DeviceSize(int fd);
uint32_t LogicalSectorSize(int fd);

// Zero-filled, page-aligned memory from the page allocator (mmap); nullptr
// with errno on failure. Release with FreePages and the same length.
void* AllocatePages(size_t length);
void FreePages(void* pages, size_t length);

// A page-aligned buffer owned for one scope.
class PageBuffer {
public:
    explicit PageBuffer(size_t length) : data_(AllocatePages(length)), length_(data_ ? length : 0) {}
    ~PageBuffer() { FreePages(data_, length_); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    void* Data() const { return data_; }
    size_t Length() const { return length_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void* data_;
    size_t length_;
};

// Whether the sysfs node of a block device (/sys/dev/block/M:m) exists.
// Never opens the /dev node: opening a removed loop number creates it again.
bool DeviceNodePresent(dev_t device);

// Whether `error`, returned by a read or write on `fd`, means that the device
// has gone rather than failed: ENODEV and ENXIO always; EIO once the device's
// sysfs node has gone, or, for a loop device, once its backing file can no
// longer be reached (the file system holding it went away, as a network or
// FUSE mount does when its server is gone).
bool DeviceVanished(int fd, int error);

}  // namespace tarnwick::platform
