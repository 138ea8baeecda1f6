#include "jobs/create/DriveMap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Text.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"
#include "platform/linux/DiskEnumeration.h"
#include "platform/linux/MountTable.h"
#include "platform/linux/PartitionLayout.h"
#include "platform/linux/StackedDevices.h"
#include "platform/linux/VolumeProbe.h"

namespace tarnwick {

namespace {

// The bytes of one file system's reads at most, through one bounce buffer.
constexpr size_t BounceBytes = 1 << 20;

// One volume of the drive: a partition, or the whole drive without a table.
struct Volume {
    std::string name;  // as the log names it
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t number = 0;  // the partition's number; 0 for the whole drive
};

// Reads of a volume through the drive's own descriptor, which may be
// O_DIRECT: every read goes through a page-aligned buffer at offsets and
// lengths of whole sectors, and never past the volume.
class DriveVolumeReader {
public:
    DriveVolumeReader(int fd, uint64_t diskSize) : fd_(fd), diskSize_(diskSize), buffer_(BounceBytes) {
        const uint32_t sector = platform::LogicalSectorSize(fd);
        alignment_ = sector >= 512 && sector <= 4096 && (sector & (sector - 1)) == 0 ? sector : 4096;
    }

    bool Ok() const { return static_cast<bool>(buffer_); }

    VolumeRead For(const Volume& volume) {
        return [this, volume](uint64_t offset, void* out, size_t length) {
            if (offset > volume.length || length > volume.length - offset) return false;
            return Read(volume.offset + offset, static_cast<uint8_t*>(out), length);
        };
    }

private:
    bool Read(uint64_t offset, uint8_t* out, size_t length) {
        auto* bounce = static_cast<uint8_t*>(buffer_.Data());
        while (length > 0) {
            const uint64_t from = offset - offset % alignment_;
            const uint64_t skip = offset - from;
            const uint64_t wanted = std::min<uint64_t>(BounceBytes, skip + length);
            uint64_t span = (wanted + alignment_ - 1) / alignment_ * alignment_;
            span = std::min<uint64_t>(span, BounceBytes);
            if (from >= diskSize_) return false;
            span = std::min<uint64_t>(span, diskSize_ - from);
            uint64_t got = 0;
            while (got < span) {
                const platform::IoResult io = platform::ReadAt(fd_, bounce + got, span - got, from + got);
                if (io.error == EINTR) continue;
                if (!io.Ok() || io.bytes == 0) return false;
                got += io.bytes;
            }
            if (got <= skip) return false;
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, got - skip));
            std::memcpy(out, bounce + skip, piece);
            out += piece;
            offset += piece;
            length -= piece;
        }
        return true;
    }

    int fd_;
    uint64_t diskSize_;
    uint32_t alignment_ = 4096;
    platform::PageBuffer buffer_;
};

// An MBR entry that only holds the logical partitions: not a volume of its
// own, its area covered by the logical ones and the boot records between them.
bool ExtendedContainer(uint8_t type) { return type == 0x05 || type == 0x0f || type == 0x85; }

std::vector<Volume> VolumesOf(const DriveRecord& drive, const platform::DiskLayout& layout) {
    std::vector<Volume> volumes;
    for (const platform::LayoutEntry& entry : layout.entries) {
        if (entry.partitionLength <= 0 || entry.startingOffset < 0) continue;
        if (layout.style == platform::LayoutStyle::Mbr && (entry.partitionType == 0 || ExtendedContainer(entry.partitionType)))
            continue;
        volumes.push_back({Format(MessageCapacity, "Partition %u of %s (Disk %u)", entry.partitionNumber,
                                  ShownName(drive), drive.diskNumber),
                           static_cast<uint64_t>(entry.startingOffset), static_cast<uint64_t>(entry.partitionLength),
                           entry.partitionNumber});
    }
    // No table, or one without partitions: the drive is one volume.
    if (volumes.empty())
        volumes.push_back({Format(MessageCapacity, "Drive %s (Disk %u)", ShownName(drive), drive.diskNumber), 0,
                           drive.diskSize, 0});
    return volumes;
}

// Why a volume's file system is not to be read for its free space: it runs
// past the drive or into another volume, or something may write to it while
// the copy runs. Empty when it may be read.
std::string PlaceProblem(const DriveRecord& drive, const std::vector<Volume>& volumes, size_t index,
                         const std::vector<platform::MountEntry>& mounts,
                         const std::vector<platform::PartitionNode>& nodes) {
    const Volume& volume = volumes[index];
    if (volume.offset > drive.diskSize || volume.length > drive.diskSize - volume.offset)
        return "it runs past the end of the drive";
    for (size_t other = 0; other < volumes.size(); ++other) {
        if (other == index) continue;
        const Volume& next = volumes[other];
        if (volume.offset < next.offset + next.length && next.offset < volume.offset + volume.length)
            return "it overlaps another partition";
    }
    // A device over the whole drive (a loop device at an offset) may reach
    // any of its volumes.
    if (drive.diskDevice != 0 && !platform::DevicesStackedOn(drive.diskDevice).empty())
        return "a device is stacked on the drive";
    dev_t device = volume.number == 0 ? drive.diskDevice : 0;
    for (const platform::PartitionNode& node : nodes)
        if (volume.number != 0 && node.number == volume.number) device = node.device;
    if (device == 0) return {};
    for (const platform::MountEntry* mount : platform::MountsOfDevice(mounts, device))
        if (mount->superOptions.rfind("ro", 0) != 0 || (mount->superOptions.size() > 2 && mount->superOptions[2] != ','))
            return "it is mounted for writing";
    if (!platform::DevicesStackedOn(device).empty()) return "a device is stacked on it";
    return {};
}

UsedBlocks ReadVolume(const std::string& kind, const VolumeRead& read, uint64_t length) {
    if (kind == "ext2" || kind == "ext3" || kind == "ext4") return ReadExtUsedBlocks(read, length);
    if (kind == "FAT" || kind == "FAT32") return ReadFatUsedBlocks(read, length);
    if (kind == "exFAT") return ReadExfatUsedBlocks(read, length);
    if (kind == "NTFS") return ReadNtfsUsedBlocks(read, length);
    return UsedBlocks{UsedBlocksOutcome::NotThisKind, kind, {}, {}};
}

// The free space of one volume, drive offsets, ascending; why it has none
// in `problem` when its file system was not read.
std::vector<ByteExtent> FreeSpaceOf(const Volume& volume, DriveVolumeReader& reader, int fd, std::string& problem) {
    platform::VolumeInfo info;
    bool ambiguous = false;
    if (!platform::ProbeVolumeAt(fd, volume.offset, volume.length, info, ambiguous)) {
        problem = std::string("its kind cannot be read: ") + std::strerror(errno);
        return {};
    }
    if (ambiguous) {
        problem = "more than one file system claims it";
        return {};
    }
    if (info.fileSystem.empty()) {
        problem = "it holds no file system Tarnwick knows";
        return {};
    }
    const UsedBlocks used = ReadVolume(info.fileSystem, reader.For(volume), volume.length);
    switch (used.outcome) {
        case UsedBlocksOutcome::Read: break;
        case UsedBlocksOutcome::NotThisKind: problem = info.fileSystem + ", which Tarnwick does not read"; return {};
        case UsedBlocksOutcome::Dirty:
        case UsedBlocksOutcome::Unreadable:
            problem = (used.fileSystem.empty() ? info.fileSystem : used.fileSystem) + ": " + used.reason;
            return {};
    }
    // The complement of what is used, inside the volume whatever the reader said.
    std::vector<ByteExtent> free;
    uint64_t at = 0;
    for (const ByteExtent& extent : used.used) {
        if (extent.offset >= volume.length) break;
        if (extent.offset > at) free.push_back({volume.offset + at, extent.offset - at});
        at = std::max(at, extent.offset + std::min(extent.length, volume.length - extent.offset));
    }
    if (at < volume.length) free.push_back({volume.offset + at, volume.length - at});
    uint64_t freeBytes = 0;
    for (const ByteExtent& extent : free) freeBytes += extent.length;
    LogWrite(LogDebug, "%s: %s, %llu of %llu bytes in use.", volume.name.c_str(), info.fileSystem.c_str(),
             static_cast<unsigned long long>(volume.length - freeBytes), static_cast<unsigned long long>(volume.length));
    return free;
}

void NotRead(const std::string& name, const std::string& problem) {
    LogWrite(LogDebug, "%s: %s.", name.c_str(), Printable(problem).c_str());
    LogWrite(LogNormal, "%s is not read for free space: all of its blocks are copied.", name.c_str());
}

}  // namespace

std::vector<BlockSpan> BlocksWhollyInside(const std::vector<ByteExtent>& free, uint64_t size, uint32_t blockSize) {
    std::vector<BlockSpan> blocks;
    if (blockSize == 0) return blocks;
    for (const ByteExtent& extent : free) {
        if (extent.offset >= size) break;
        const uint64_t end = std::min(size, extent.offset + std::min(extent.length, size - extent.offset));
        const uint64_t first = extent.offset / blockSize + (extent.offset % blockSize != 0 ? 1 : 0);
        // The drive's last block counts as whole where the drive ends in it.
        const uint64_t stop = end == size ? (end + blockSize - 1) / blockSize : end / blockSize;
        if (stop <= first) continue;
        if (!blocks.empty() && blocks.back().last + 1 == first)
            blocks.back().last = stop - 1;
        else
            blocks.push_back({first, stop - 1});
    }
    return blocks;
}

std::vector<BlockSpan> ReadFreeMapBlocks(const DriveRecord& drive, uint32_t blockSize) {
    const std::string driveName = Format(MessageCapacity, "Drive %s (Disk %u)", ShownName(drive), drive.diskNumber);
    platform::DiskLayout layout;
    if (!platform::ReadDiskLayout(drive.driveHandle, drive.devicePath, layout)) {
        NotRead(driveName, std::string("its partition table cannot be read: ") + std::strerror(errno));
        return {};
    }
    DriveVolumeReader reader(drive.driveHandle, drive.diskSize);
    if (!reader.Ok()) {
        NotRead(driveName, std::strerror(ENOMEM));
        return {};
    }
    const std::vector<Volume> volumes = VolumesOf(drive, layout);
    const std::vector<platform::MountEntry> mounts = platform::ReadMountTable();
    const std::vector<platform::PartitionNode> nodes =
        platform::ListPartitionNodes(platform::DiskNameOf(drive.devicePath));
    std::vector<ByteExtent> free;
    for (size_t index = 0; index < volumes.size(); ++index) {
        std::string problem = PlaceProblem(drive, volumes, index, mounts, nodes);
        std::vector<ByteExtent> found;
        if (problem.empty()) found = FreeSpaceOf(volumes[index], reader, drive.driveHandle, problem);
        if (!problem.empty()) {
            NotRead(volumes[index].name, problem);
            continue;
        }
        for (const ByteExtent& extent : found) AddExtent(free, extent.offset, extent.length);
    }
    return BlocksWhollyInside(free, drive.diskSize, blockSize);
}

}  // namespace tarnwick
