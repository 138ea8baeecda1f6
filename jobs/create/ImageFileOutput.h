// The image file a create job writes: created as a regular file only,
// written through the page cache with its writeback started and its pages
// dropped behind the copy, so that many drives copied at once neither fill
// the cache nor leave a long flush for the end; flushed to the disk before
// the job is done; and read back for verification from the disk itself.
#pragma once

#include <cstdint>
#include <string>

#include "platform/linux/Descriptor.h"

namespace tarnwick {

// Creates the file at `path`, or empties it when it exists, for writing.
// Anything that is no regular file once opened (a device node, a pipe, a
// folder) is refused before a byte is written: -1 with errno (EISDIR,
// ENOTSUP, ENXIO for a pipe without a reader).
int CreateImageFile(const std::string& path);

// Starts the writeback of what the copy has written and waits for it a few
// chunks behind, dropping those pages from the cache. Errors are left to
// FlushImageFile, which the kernel reports them to.
class WriteBehind {
public:
    static constexpr uint64_t ChunkBytes = 8u << 20;  // 8 MiB
    explicit WriteBehind(int fd) : fd_(fd) {}
    // The file holds the copy's data up to `end`.
    void Written(uint64_t end);

private:
    int fd_;
    uint64_t started_ = 0;  // writeback started up to here
    uint64_t dropped_ = 0;  // on the disk and out of the cache up to here
};

// Everything written is on the disk (fsync), then out of the page cache, so
// that a later read sees the disk's bytes. False with errno when the flush
// failed.
bool FlushImageFile(int fd);

// Opens the image for reading past the page cache (O_DIRECT), or plainly
// where its file system has no direct I/O; -1 with errno.
int OpenImageForReading(const std::string& path);

// Room for the image log kept beside the data: a few blocks allocated past
// the file's final end (without changing its size) while the copy runs, and
// given back just before the final header and the log are written, so that
// a copy that fills the file system still ends with its header and a log
// that says why. Nothing is reserved where the file system cannot allocate
// ahead (fallocate unsupported).
// It holds a descriptor of its own, so it may outlive the job's handle.
class ImageLogRoom {
public:
    static constexpr uint64_t RoomBytes = 64u << 10;
    ImageLogRoom(int fd, uint64_t finalSize);
    ~ImageLogRoom() { Release(); }
    ImageLogRoom(const ImageLogRoom&) = delete;
    ImageLogRoom& operator=(const ImageLogRoom&) = delete;
    // Gives the room back: once, and at destruction at the latest.
    void Release();
    bool Reserved() const { return static_cast<bool>(fd_); }

private:
    platform::UniqueFd fd_;
    uint64_t offset_ = 0;
};

}  // namespace tarnwick
