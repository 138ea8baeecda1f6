#include "platform/linux/NewDiskTable.h"

#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/linux/BlockDevice.h"
#include "platform/linux/FdiskHandles.h"

namespace tarnwick::platform {

namespace {

constexpr size_t MbrSlots = 4;
constexpr size_t SignatureOffset = 440;
constexpr size_t MarkOffset = 510;

using fdisk::BufferedIo;
using fdisk::Context;
using fdisk::Partition;

bool Failed(int rc) {
    errno = -rc;
    return false;
}

// The table written goes to the disk, and the disk's cache is dropped.
bool FlushDisk(int fd) {
    if (::fsync(fd) != 0) return false;
    return ::ioctl(fd, BLKFLSBUF, 0) == 0;
}

Context Assign(int fd, const std::string& name) {
    Context context(fdisk_new_context());
    if (!context) {
        errno = ENOMEM;
        return nullptr;
    }
    // Nothing is asked: the table is the caller's, not a user's dialog.
    fdisk_disable_dialogs(context.get(), 1);
    if (int rc = fdisk_assign_device_by_fd(context.get(), fd, name.c_str(), 0); rc < 0) {
        errno = -rc;
        return nullptr;
    }
    return context;
}

// Writes the context's table and flushes the disk; the device is let go
// of in every case.
bool WriteAndRelease(fdisk_context* context, int fd) {
    if (int rc = fdisk_write_disklabel(context); rc < 0) {
        fdisk_deassign_device(context, 1);
        return Failed(rc);
    }
    if (int rc = fdisk_deassign_device(context, 1); rc < 0) return Failed(rc);
    return FlushDisk(fd);
}

// A new, empty DOS label in memory with `signature`.
bool NewLabel(fdisk_context* context, uint32_t signature) {
    if (int rc = fdisk_create_disklabel(context, "dos"); rc < 0) return Failed(rc);
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", signature);
    if (int rc = fdisk_set_disklabel_id_from_string(context, id); rc < 0) return Failed(rc);
    return true;
}

}  // namespace

bool CreateEmptyMbr(int fd, const std::string& name, uint32_t signature) {
    BufferedIo buffered(fd);
    Context context = Assign(fd, name);
    if (!context) return false;
    if (!NewLabel(context.get(), signature)) {
        const int error = errno;
        fdisk_deassign_device(context.get(), 1);
        errno = error;
        return false;
    }
    return WriteAndRelease(context.get(), fd);
}

bool WriteOnePartitionMbr(int fd, const std::string& name, uint32_t signature, const MbrEntry& entry) {
    BufferedIo buffered(fd);
    Context context = Assign(fd, name);
    if (!context) return false;
    auto refuse = [&](int error) {
        fdisk_deassign_device(context.get(), 1);
        errno = error;
        return false;
    };
    const uint64_t sectors = fdisk_get_nsectors(context.get());
    if (entry.sectorCount == 0 || entry.startSector == 0 || entry.startSector + entry.sectorCount > sectors ||
        entry.startSector > 0xFFFFFFFFull || entry.sectorCount > 0xFFFFFFFFull)
        return refuse(ERANGE);
    if (!NewLabel(context.get(), signature)) return refuse(errno);
    // The entry starts where it is told to, in front of any alignment grain.
    fdisk_set_first_lba(context.get(), entry.startSector);

    Partition partition(fdisk_new_partition());
    if (!partition) return refuse(ENOMEM);
    fdisk_parttype* type = fdisk_label_get_parttype_from_code(fdisk_get_label(context.get(), nullptr), entry.type);
    if (!type) return refuse(EINVAL);
    if (int rc = fdisk_partition_set_type(partition.get(), type); rc < 0) return refuse(-rc);
    if (int rc = fdisk_partition_set_partno(partition.get(), 0); rc < 0) return refuse(-rc);
    if (int rc = fdisk_partition_set_start(partition.get(), entry.startSector); rc < 0) return refuse(-rc);
    if (int rc = fdisk_partition_set_size(partition.get(), entry.sectorCount); rc < 0) return refuse(-rc);
    // Its end is not moved onto a grain either.
    if (int rc = fdisk_partition_size_explicit(partition.get(), 1); rc < 0) return refuse(-rc);
    size_t added = 0;
    if (int rc = fdisk_add_partition(context.get(), partition.get(), &added); rc < 0) return refuse(-rc);

    // libfdisk places an entry on its own terms when it must; this table
    // is written only as asked.
    fdisk_partition* raw = nullptr;
    if (added != 0 || fdisk_get_partition(context.get(), 0, &raw) != 0 || !raw) return refuse(EINVAL);
    Partition placed(raw);
    if (fdisk_partition_get_start(placed.get()) != entry.startSector ||
        fdisk_partition_get_size(placed.get()) != entry.sectorCount)
        return refuse(ERANGE);
    return WriteAndRelease(context.get(), fd);
}

bool SetMbrPartitionType(int fd, const std::string& name, uint32_t partitionNumber, uint8_t type) {
    BufferedIo buffered(fd);
    // What the disk's partitions wrote since is read fresh, not from a
    // cached copy that writing the first sector would put back.
    if (::ioctl(fd, BLKFLSBUF, 0) != 0) return false;
    Context context = Assign(fd, name);
    if (!context) return false;
    auto refuse = [&](int error) {
        fdisk_deassign_device(context.get(), 1);
        errno = error;
        return false;
    };
    if (!fdisk_has_label(context.get()) || !fdisk_is_label(context.get(), DOS)) return refuse(EINVAL);
    if (partitionNumber == 0 || partitionNumber > MbrSlots) return refuse(EINVAL);
    fdisk_partition* raw = nullptr;
    if (fdisk_get_partition(context.get(), partitionNumber - 1, &raw) != 0 || !raw) return refuse(EINVAL);
    Partition entry(raw);
    if (!fdisk_partition_is_used(entry.get())) return refuse(EINVAL);
    fdisk_parttype* wanted = fdisk_label_get_parttype_from_code(fdisk_get_label(context.get(), nullptr), type);
    if (!wanted) return refuse(EINVAL);
    if (int rc = fdisk_set_partition_type(context.get(), partitionNumber - 1, wanted); rc < 0) return refuse(-rc);
    return WriteAndRelease(context.get(), fd);
}

bool ReadMbrSignature(int fd, uint32_t& signature) {
    signature = 0;
    uint32_t sector = LogicalSectorSize(fd);
    if (sector < 512) sector = 512;
    PageBuffer buffer(sector);
    if (!buffer) return false;
    const IoResult io = ReadAt(fd, buffer.Data(), sector, 0);
    if (!io.Ok()) {
        errno = io.error;
        return false;
    }
    if (io.bytes < 512) {
        errno = EIO;
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer.Data());
    if (bytes[MarkOffset] != 0x55 || bytes[MarkOffset + 1] != 0xAA) {
        errno = EINVAL;
        return false;
    }
    signature = static_cast<uint32_t>(bytes[SignatureOffset]) | static_cast<uint32_t>(bytes[SignatureOffset + 1]) << 8 |
                static_cast<uint32_t>(bytes[SignatureOffset + 2]) << 16 |
                static_cast<uint32_t>(bytes[SignatureOffset + 3]) << 24;
    return true;
}

}  // namespace tarnwick::platform
