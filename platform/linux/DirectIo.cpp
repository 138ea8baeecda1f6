#include "platform/linux/DirectIo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace tarnwick::platform {

DirectIoScope::DirectIoScope(int fd, bool direct) : fd_(fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    direct_ = (flags & O_DIRECT) != 0;
    if (direct_ == direct) return;
    const int wanted = direct ? flags | O_DIRECT : flags & ~O_DIRECT;
    if (::fcntl(fd, F_SETFL, wanted) != 0) return;
    restore_ = flags;
    direct_ = direct;
}

DirectIoScope::~DirectIoScope() {
    if (restore_ < 0) return;
    const int error = errno;
    ::fcntl(fd_, F_SETFL, restore_);
    errno = error;
}

uint32_t DirectReadAlignment(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISBLK(info.st_mode)) {
        const uint32_t sector = LogicalSectorSize(fd);
        if (sector >= 512 && (sector & (sector - 1)) == 0) return sector;
        return 512;
    }
    return 4096;
}

AlignedRead ReadAligned(int fd, uint8_t* buffer, uint32_t alignment, uint64_t position, size_t want) {
    AlignedRead read;
    const uint64_t start = position - position % alignment;
    read.lead = static_cast<size_t>(position - start);
    const size_t length = (read.lead + want + alignment - 1) / alignment * alignment;
    do {
        read.io = ReadAt(fd, buffer, length, start);
    } while (read.io.error == EINTR);
    if (read.io.Ok() && read.io.bytes > read.lead)
        read.bytes = std::min<size_t>(static_cast<size_t>(read.io.bytes) - read.lead, want);
    return read;
}

}  // namespace tarnwick::platform
