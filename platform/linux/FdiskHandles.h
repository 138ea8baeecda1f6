// What every use of libfdisk on a held disk descriptor needs: owning
// handles for its objects, and the descriptor taken out of O_DIRECT while
// libfdisk reads and writes its small unaligned buffers.
#pragma once

#include <libfdisk.h>

#include <memory>

#include "platform/linux/DirectIo.h"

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
class BufferedIo : public DirectIoScope {
public:
    explicit BufferedIo(int fd) : DirectIoScope(fd, false) {}
};

}  // namespace tarnwick::platform::fdisk
