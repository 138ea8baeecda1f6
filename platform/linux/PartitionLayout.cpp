/*
 * Copies the partition table libfdisk finds on a disk into a plain DiskLayout. ReadDiskLayout
 * checks the disk's size, assigns the descriptor read-only to a libfdisk context, settles the
 * style, then walks the table by index while EntryOf converts each used entry. A disk of size 0 or
 * without an MBR or GPT label is a success with style Raw; false means that reading or setting up
 * failed.
 */
#include "platform/linux/PartitionLayout.h"

#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "platform/linux/DiskGeometry.h"
#include "platform/linux/FdiskHandles.h"

namespace tarnwick::platform {

namespace {

using fdisk::BufferedIo;
using fdisk::Context;
using fdisk::Partition;

const char* TextOrEmpty(const char* text) { return text ? text : ""; }

LayoutEntry EntryOf(fdisk_context* context, fdisk_partition* partition, size_t index, bool gpt) {
    LayoutEntry entry;
    // libfdisk counts in sectors, the layout in bytes: a start of 2048 with 512-byte sectors
    // becomes 1048576. A value the partition lacks stays 0.
    const auto sector = static_cast<int64_t>(fdisk_get_sector_size(context));
    if (fdisk_partition_has_start(partition))
        entry.startingOffset = static_cast<int64_t>(fdisk_partition_get_start(partition)) * sector;
    if (fdisk_partition_has_size(partition))
        entry.partitionLength = static_cast<int64_t>(fdisk_partition_get_size(partition)) * sector;
    // libfdisk numbers partitions from 0 and the kernel from 1, so partno 0 becomes 1, which
    // leaves 0 free for an empty slot.
    if (fdisk_partition_has_partno(partition))
        entry.partitionNumber = static_cast<uint32_t>(fdisk_partition_get_partno(partition) + 1);
    fdisk_parttype* type = fdisk_partition_get_type(partition);
    if (gpt) {
        entry.gptType = type ? TextOrEmpty(fdisk_parttype_get_string(type)) : "";
        entry.gptId = TextOrEmpty(fdisk_partition_get_uuid(partition));
        entry.gptName = TextOrEmpty(fdisk_partition_get_name(partition));
        uint64_t attributes = 0;
        if (fdisk_gpt_get_partition_attrs(context, index, &attributes) == 0) entry.gptAttributes = attributes;
    } else {
        entry.partitionType = type ? static_cast<uint8_t>(fdisk_parttype_get_code(type)) : 0;
        entry.bootIndicator = fdisk_partition_is_bootable(partition) != 0;
    }
    return entry;
}

}  // namespace

bool ReadDiskLayout(int fd, const std::string& name, DiskLayout& layout) {
    layout = {};
    DiskGeometry geometry;
    if (!ReadDiskGeometry(fd, geometry)) return false;
    if (geometry.diskSize == 0) return true;  // nothing on it, no table to read

    BufferedIo buffered(fd);
    Context context(fdisk_new_context());
    if (!context) {
        errno = ENOMEM;
        return false;
    }
    if (int rc = fdisk_assign_device_by_fd(context.get(), fd, name.c_str(), 1); rc < 0) {
        // libfdisk returns a negative errno value; callers expect it in errno.
        errno = -rc;
        return false;
    }
    layout.sectorSize = static_cast<uint32_t>(fdisk_get_sector_size(context.get()));
    const bool gpt = fdisk_is_label(context.get(), GPT);
    const bool mbr = fdisk_is_label(context.get(), DOS);
    // Labels of other kinds that libfdisk knows, such as BSD or Sun, also leave here as Raw, with
    // just the sector size filled in.
    if (!fdisk_has_label(context.get()) || (!gpt && !mbr)) {
        fdisk_deassign_device(context.get(), 1);
        return true;
    }
    layout.style = gpt ? LayoutStyle::Gpt : LayoutStyle::Mbr;

    const size_t count = fdisk_get_npartitions(context.get());
    for (size_t i = 0; i < count; ++i) {
        fdisk_partition* raw = nullptr;
        bool used = fdisk_get_partition(context.get(), i, &raw) == 0 && raw && fdisk_partition_is_used(raw);
        Partition partition(raw);
        if (used) {
            layout.entries.push_back(EntryOf(context.get(), partition.get(), i, gpt));
        } else if (mbr && i < 4) {
            // Keeps the index equal to the primary slot: with slots 1 and 3 in use they sit at
            // entries[0] and entries[2], and logical partitions start at entries[4].
            layout.entries.push_back(LayoutEntry{});  // an empty primary slot
        }
    }
    if (mbr)
        while (layout.entries.size() < 4) layout.entries.push_back(LayoutEntry{});
    fdisk_deassign_device(context.get(), 1);
    return true;
}

}  // namespace tarnwick::platform
