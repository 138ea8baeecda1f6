#include "platform/linux/PartitionGrow.h"

#include <dirent.h>
#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/linux/PartitionLayout.h"
#include "platform/linux/SysRoot.h"
#include "platform/linux/FdiskHandles.h"

namespace tarnwick::platform {

namespace {

constexpr int RereadAttempts = 10;
constexpr useconds_t RereadPauseMicroseconds = 200'000;
constexpr int64_t KernelSector = 512;  // sysfs counts in 512-byte units

// ---- the kernel's partitions of a disk ----

struct KernelPartition {
    uint32_t number = 0;
    int64_t start = 0;   // bytes
    int64_t length = 0;  // bytes
};

bool ReadNumber(const std::string& path, int64_t& value) {
    std::ifstream in(path);
    return static_cast<bool>(in >> value);
}

// The partitions the kernel has of the disk behind `fd`, from its sysfs node.
bool ReadKernelPartitions(int fd, std::vector<KernelPartition>& partitions) {
    partitions.clear();
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    if (!S_ISBLK(info.st_mode)) {
        errno = ENOTBLK;
        return false;
    }
    const std::string folder =
        SysPath("/sys/dev/block/" + std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev)));
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) return false;
    while (dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        const std::string child = folder + "/" + entry->d_name;
        int64_t number = 0, start = 0, size = 0;
        if (!ReadNumber(child + "/partition", number) || !ReadNumber(child + "/start", start) ||
            !ReadNumber(child + "/size", size))
            continue;
        partitions.push_back({static_cast<uint32_t>(number), start * KernelSector, size * KernelSector});
    }
    ::closedir(directory);
    return true;
}

bool Blkpg(int fd, int operation, uint32_t number, int64_t start, int64_t length) {
    blkpg_partition partition {};
    partition.start = start;
    partition.length = length;
    partition.pno = static_cast<int>(number);
    blkpg_ioctl_arg argument {};
    argument.op = operation;
    argument.datalen = sizeof partition;
    argument.data = &partition;
    return ::ioctl(fd, BLKPG, &argument) == 0;
}

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0f || type == 0x85; }

// What the kernel should have of one table entry; false for none.
bool WantedOf(const LayoutEntry& entry, LayoutStyle style, uint32_t sectorSize, KernelPartition& wanted) {
    if (entry.partitionNumber == 0 || entry.partitionLength <= 0) return false;
    if (style == LayoutStyle::Mbr && entry.partitionType == 0) return false;
    wanted = {entry.partitionNumber, entry.startingOffset, entry.partitionLength};
    // An extended partition is only its first kilobyte to the kernel, as
    // when the kernel reads the table itself: enough for a boot loader.
    if (style == LayoutStyle::Mbr && IsExtended(entry.partitionType))
        wanted.length = std::min<int64_t>(wanted.length, std::max<int64_t>(2 * KernelSector, sectorSize));
    return true;
}

// ---- libfdisk on a held descriptor ----

struct ItemDeleter {
    void operator()(fdisk_labelitem* item) const { fdisk_unref_labelitem(item); }
};
using fdisk::BufferedIo;
using fdisk::Context;
using fdisk::Partition;

// A read-write libfdisk context on `fd`, holding an MBR or GPT table.
// libfdisk moves a GPT's backup header to the end of the disk in memory
// when it finds it short of the end; the next write puts it there.
Context OpenTable(int fd, const std::string& name) {
    Context context(fdisk_new_context());
    if (!context) {
        errno = ENOMEM;
        return nullptr;
    }
    if (int rc = fdisk_assign_device_by_fd(context.get(), fd, name.c_str(), 0); rc < 0) {
        errno = -rc;
        return nullptr;
    }
    if (!fdisk_has_label(context.get()) || !(fdisk_is_label(context.get(), GPT) || fdisk_is_label(context.get(), DOS))) {
        fdisk_deassign_device(context.get(), 1);
        errno = EINVAL;
        return nullptr;
    }
    return context;
}

// Writes the table and flushes it to the disk.
bool WriteTable(fdisk_context* context) {
    if (int rc = fdisk_write_disklabel(context); rc < 0) {
        errno = -rc;
        fdisk_deassign_device(context, 1);
        return false;
    }
    if (int rc = fdisk_deassign_device(context, 1); rc < 0) {
        errno = -rc;
        return false;
    }
    return true;
}

// The last sector a partition may use.
bool LastUsableSector(fdisk_context* context, uint64_t& last) {
    if (fdisk_is_label(context, DOS)) {
        last = fdisk_get_nsectors(context) - 1;
        return true;
    }
    std::unique_ptr<fdisk_labelitem, ItemDeleter> item(fdisk_new_labelitem());
    if (!item) {
        errno = ENOMEM;
        return false;
    }
    if (int rc = fdisk_get_disklabel_item(context, GPT_LABELITEM_LASTLBA, item.get()); rc != 0 ||
        fdisk_labelitem_get_data_u64(item.get(), &last) != 0) {
        errno = rc < 0 ? -rc : EINVAL;
        return false;
    }
    return true;
}

}  // namespace

bool ReleaseKernelPartitions(int fd) {
    ::fsync(fd);
    if (::ioctl(fd, BLKFLSBUF, 0) != 0) return false;
    std::vector<KernelPartition> partitions;
    if (!ReadKernelPartitions(fd, partitions)) return false;
    for (const auto& partition : partitions)
        if (!Blkpg(fd, BLKPG_DEL_PARTITION, partition.number, 0, 0)) return false;
    return true;
}

bool MatchKernelPartitions(int fd, const std::string& name) {
    DiskLayout layout;
    if (!ReadDiskLayout(fd, name, layout)) return false;
    std::vector<KernelPartition> wanted;
    for (const auto& entry : layout.entries) {
        KernelPartition partition;
        if (WantedOf(entry, layout.style, layout.sectorSize, partition)) wanted.push_back(partition);
    }
    std::vector<KernelPartition> present;
    if (!ReadKernelPartitions(fd, present)) return false;

    std::vector<uint32_t> kept;
    for (const auto& have : present) {
        auto want = std::find_if(wanted.begin(), wanted.end(),
                                 [&](const KernelPartition& w) { return w.number == have.number; });
        if (want != wanted.end() && want->start == have.start) {
            if (want->length != have.length &&
                !Blkpg(fd, BLKPG_RESIZE_PARTITION, have.number, want->start, want->length))
                return false;
            kept.push_back(have.number);
        } else if (!Blkpg(fd, BLKPG_DEL_PARTITION, have.number, 0, 0)) {
            return false;
        }
    }
    for (const auto& want : wanted) {
        if (std::find(kept.begin(), kept.end(), want.number) != kept.end()) continue;
        if (!Blkpg(fd, BLKPG_ADD_PARTITION, want.number, want.start, want.length)) return false;
    }
    return true;
}

bool LoadKernelPartitions(int fd, const std::string& name) {
    for (int attempt = 1; attempt <= RereadAttempts; ++attempt) {
        if (::ioctl(fd, BLKRRPART, 0) == 0 || errno != EBUSY) break;
        ::usleep(RereadPauseMicroseconds);
    }
    // Whatever the kernel made of the table (nothing at all where it reads
    // no tables), the partitions are now set to what the table says.
    return MatchKernelPartitions(fd, name);
}

bool FitTableToDisk(int fd, const std::string& name, uint64_t& usableEnd) {
    usableEnd = 0;
    BufferedIo buffered(fd);
    Context context = OpenTable(fd, name);
    if (!context) return false;
    uint64_t last = 0;
    if (!LastUsableSector(context.get(), last)) {
        const int error = errno;
        fdisk_deassign_device(context.get(), 1);
        errno = error;
        return false;
    }
    const uint64_t sector = fdisk_get_sector_size(context.get());
    if (fdisk_label_is_changed(fdisk_get_label(context.get(), nullptr))) {
        if (!WriteTable(context.get())) return false;
    } else {
        fdisk_deassign_device(context.get(), 1);
    }
    usableEnd = (last + 1) * sector;
    return true;
}

bool GrowPartition(int fd, const std::string& name, uint32_t partitionNumber, int64_t bytesToGrow) {
    {
        BufferedIo buffered(fd);
        Context context = OpenTable(fd, name);
        if (!context) return false;
        auto refuse = [&](int error) {
            fdisk_deassign_device(context.get(), 1);
            errno = error;
            return false;
        };
        const auto sector = static_cast<int64_t>(fdisk_get_sector_size(context.get()));
        if (partitionNumber == 0 || bytesToGrow < 0 || bytesToGrow % sector != 0) return refuse(EINVAL);
        const size_t index = partitionNumber - 1;

        fdisk_partition* raw = nullptr;
        if (fdisk_get_partition(context.get(), index, &raw) != 0 || !raw) return refuse(EINVAL);
        Partition entry(raw);
        if (!fdisk_partition_is_used(entry.get()) || !fdisk_partition_has_start(entry.get()) ||
            !fdisk_partition_has_size(entry.get()))
            return refuse(EINVAL);
        const uint64_t start = fdisk_partition_get_start(entry.get());
        const uint64_t oldEnd = start + fdisk_partition_get_size(entry.get()) - 1;
        const uint64_t newSize = fdisk_partition_get_size(entry.get()) + static_cast<uint64_t>(bytesToGrow / sector);
        const uint64_t newEnd = start + newSize - 1;

        uint64_t last = 0;
        if (!LastUsableSector(context.get(), last)) return refuse(errno);
        if (newEnd > last) return refuse(ERANGE);
        if (fdisk_is_label(context.get(), DOS) && newSize > 0xFFFFFFFFull) return refuse(ERANGE);
        // The space it grows into must be free.
        const size_t count = fdisk_get_npartitions(context.get());
        for (size_t i = 0; i < count; ++i) {
            if (i == index) continue;
            fdisk_partition* other = nullptr;
            bool used = fdisk_get_partition(context.get(), i, &other) == 0 && other &&
                        fdisk_partition_is_used(other) && fdisk_partition_has_start(other);
            Partition held(other);
            if (!used) continue;
            const uint64_t otherStart = fdisk_partition_get_start(held.get());
            const uint64_t otherEnd = otherStart + std::max<uint64_t>(fdisk_partition_get_size(held.get()), 1) - 1;
            if (otherStart <= start && otherEnd >= newEnd) continue;  // an extended partition holding it
            if (otherStart <= newEnd && otherEnd > oldEnd) return refuse(ERANGE);
        }

        Partition grown(fdisk_new_partition());
        if (!grown) return refuse(ENOMEM);
        if (int rc = fdisk_partition_set_size(grown.get(), newSize); rc < 0) return refuse(-rc);
        if (int rc = fdisk_set_partition(context.get(), index, grown.get()); rc < 0) return refuse(-rc);
        if (!WriteTable(context.get())) return false;
    }
    return MatchKernelPartitions(fd, name);
}

}  // namespace tarnwick::platform
