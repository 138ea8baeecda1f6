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

// The disk a job was given, as discovery saw it.
struct ListedDisk {
    dev_t device = 0;       // major:minor (sysfs dev)
    uint64_t sequence = 0;  // the kernel's diskseq; 0 when unknown
};

// What opening a listed disk for a job found.
enum class DiskOpening {
    Opened,      // fd is the disk, open and locked
    Gone,        // the disk has left the system (or its loop file was detached)
    NotTheDisk,  // the node is no block device, or another disk than the listed one
    Failed,      // the open or the lock failed; errno tells why
};

// Opens the /dev node of a listed whole disk for a job: O_RDWR | O_DIRECT
// (| O_EXCL when `exclusive`), then flock(LOCK_EX) so that udev and
// automounters keep off it while the job holds it. The node is first looked
// at without being opened (O_PATH): only a block device with the listed
// device number and disk sequence is ever opened, and the descriptor opened
// is checked again. Under a test root (TARNWICK_SYSROOT) only loop devices of
// this machine are opened, so that a test tree can never reach a real disk.
// With `readOnly` the disk is opened O_RDONLY | O_DIRECT and locked shared
// (LOCK_SH): a job that only reads it keeps writers of the whole disk off
// while letting udev's probes and other readers in.
DiskOpening OpenListedDisk(const std::string& path, const ListedDisk& listed, bool exclusive, int& fd,
                           bool readOnly = false);

// flock(LOCK_EX) on an open disk, retried for a moment (udev probes under a
// shared lock), and its release.
bool LockDisk(int fd);
void UnlockDisk(int fd);

// The kernel's diskseq of a disk (sysfs); 0 when it has none.
uint64_t DiskSequenceOf(dev_t device);

// Whether the kernel keeps writes off a disk: its sysfs `ro` (a stick's
// write-protect switch, `blockdev --setro`, a read-only loop device), read
// without opening the node, and BLKROGET on an open descriptor. False when
// it cannot be told.
bool DiskReadOnly(dev_t device);
bool HandleReadOnly(int fd);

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

// Read-only zeros, page-aligned, for direct writes: an anonymous mapping that
// is never written, so every page of it is the kernel's one zero page and it
// costs no memory however large it is, and any number of writers share it.
class ZeroPages {
public:
    explicit ZeroPages(size_t length);
    ~ZeroPages();
    ZeroPages(const ZeroPages&) = delete;
    ZeroPages& operator=(const ZeroPages&) = delete;
    const void* Data() const { return data_; }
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
