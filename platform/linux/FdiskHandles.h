// What every use of libfdisk on a held disk descriptor needs: owning
// handles for its objects, and the descriptor taken out of O_DIRECT while
// libfdisk reads and writes its small unaligned buffers.
#pragma once

#include <fcntl.h>
#include <libfdisk.h>

#include <cerrno>
#include <memory>

namespace tarnwick::platform::fdisk {

struct ContextDeleter {
    void operator()(fdisk_context* context) const { fdisk_unref_context(context); }
};
struct PartitionDeleter {
    void operator()(fdisk_partition* partition) const { fdisk_unref_partition(partition); }
};
using Context = std::unique_ptr<fdisk_context, ContextDeleter>;
using Partition = std::unique_ptr<fdisk_partition, PartitionDeleter>;

// O_DIRECT is off for the life of the object and put back afterwards.
class BufferedIo {
public:
    explicit BufferedIo(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
        if (flags_ >= 0 && (flags_ & O_DIRECT)) ::fcntl(fd_, F_SETFL, flags_ & ~O_DIRECT);
    }
    ~BufferedIo() {
        int error = errno;
        if (flags_ >= 0 && (flags_ & O_DIRECT)) ::fcntl(fd_, F_SETFL, flags_);
        errno = error;
    }
    BufferedIo(const BufferedIo&) = delete;
    BufferedIo& operator=(const BufferedIo&) = delete;

private:
    int fd_;
    int flags_;
};

}  // namespace tarnwick::platform::fdisk
