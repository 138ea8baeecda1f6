// Reading a descriptor past the page cache: O_DIRECT switched for one
// scope, the alignment its reads keep, and one read of whole aligned units
// around the bytes wanted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/BlockDevice.h"

namespace tarnwick::platform {

// O_DIRECT on (`direct`) or off for the life of the object, the
// descriptor's flags put back afterwards (errno kept). Nothing changes
// where the flag is already as asked, or where it cannot be set.
class DirectIoScope {
public:
    DirectIoScope(int fd, bool direct);
    ~DirectIoScope();
    DirectIoScope(const DirectIoScope&) = delete;
    DirectIoScope& operator=(const DirectIoScope&) = delete;
    // Whether the descriptor reads past the page cache now.
    bool Direct() const { return direct_; }

private:
    int fd_;
    int restore_ = -1;  // the flags before the change; -1 when unchanged
    bool direct_ = false;
};

// The alignment of offsets, lengths and buffers of a direct read of `fd`:
// a block device's logical sector (512 when it tells none that is a power
// of two), else a page, which satisfies every file system whose blocks are
// no larger.
uint32_t DirectReadAlignment(int fd);

// What ReadAligned read: the wanted bytes start at `buffer + lead`, and
// `bytes` of them are there (fewer only where the file or device ends).
struct AlignedRead {
    IoResult io;       // the read call's own result (EINTR retried)
    size_t lead = 0;   // bytes before the first one wanted
    size_t bytes = 0;  // wanted bytes read
};

// Reads the `want` bytes at `position` with one read of whole units of
// `alignment` (a power of two, 1 for a read through the cache): from the
// unit holding the first byte to the end of the one holding the last.
// `buffer` has room for `want` + 2 * `alignment` bytes and is aligned.
AlignedRead ReadAligned(int fd, uint8_t* buffer, uint32_t alignment, uint64_t position, size_t want);

}  // namespace tarnwick::platform
