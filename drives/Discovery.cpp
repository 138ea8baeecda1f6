// Drive discovery: every whole disk of the machine is probed in disk-number
// order; the USB disks (and the test drives) with a size and at least one
// partition enter the drive table, then the mount table tells which of their
// partitions are mounted where.
#include "drives/Discovery.h"

#include <cerrno>
#include <set>

#include "common/Text.h"
#include "drives/VolumeMap.h"
#include "log/Log.h"
#include "platform/linux/DiskEnumeration.h"
#include "platform/linux/DiskGeometry.h"
#include "platform/linux/DiskIdentity.h"
#include "platform/linux/PartitionLayout.h"
#include "platform/linux/SysRoot.h"
#include "platform/linux/SystemDisks.h"

namespace tarnwick {

namespace {

constexpr size_t DevicePathCapacity = 64;
constexpr size_t SerialCapacity = 64;

void LogSystemError(int error) { LogText(LogDebug, FormatSystemError(error, "")); }

bool IsTestDrive(const std::string& devicePath) {
    for (const auto& drive : platform::TestDrives())
        if (drive == devicePath) return true;
    return false;
}

PartitionInfo InfoOf(const platform::LayoutEntry& entry, platform::LayoutStyle style) {
    PartitionInfo info;
    info.partitionStyle = style == platform::LayoutStyle::Gpt ? PartitionStyle::Gpt : PartitionStyle::Mbr;
    info.startingOffset = entry.startingOffset;
    info.partitionLength = entry.partitionLength;
    info.partitionNumber = entry.partitionNumber;
    info.partitionType = entry.partitionType;
    info.bootIndicator = entry.bootIndicator;
    info.gptType = entry.gptType;
    info.gptId = entry.gptId;
    info.gptName = entry.gptName;
    info.gptAttributes = entry.gptAttributes;
    return info;
}

PartitionStyle StyleOf(platform::LayoutStyle style) {
    switch (style) {
        case platform::LayoutStyle::Mbr: return PartitionStyle::Mbr;
        case platform::LayoutStyle::Gpt: return PartitionStyle::Gpt;
        default: return PartitionStyle::Raw;
    }
}

// MBR entries with a type, every GPT entry, nothing of a RAW disk.
bool Counts(const platform::LayoutEntry& entry, platform::LayoutStyle style) {
    switch (style) {
        case platform::LayoutStyle::Mbr: return entry.partitionType != 0;
        case platform::LayoutStyle::Gpt: return true;
        default: return false;
    }
}

// The drive's strings are single-byte text: each byte is one character
// (Latin-1), so bytes above 127 become their two-byte UTF-8 form.
std::string Widen(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            text.push_back(static_cast<char>(c));
        } else {
            text.push_back(static_cast<char>(0xC0 | (c >> 6)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return text;
}

std::string DisplayNameOf(const platform::DiskStrings& strings) {
    std::string name;
    if (!strings.vendor.empty()) name = Widen(strings.vendor) + " ";
    if (!strings.model.empty()) name += Widen(strings.model);
    return CutToFit(std::move(name), ShortTextCapacity);
}

// Probes disk number `number`; fills `record` and returns true when the
// disk is eligible. Every outcome is logged here.
bool ProbeDisk(uint32_t number, const std::string& disk, const std::set<std::string>& systemDisks,
               DriveRecord& record) {
    const std::string path = CutToFit("/dev/" + disk, DevicePathCapacity);
    LogWrite(LogDebug, "Opening handle to %s", path.c_str());
    int fd = platform::OpenForQueries(path);
    if (fd < 0) {
        LogSystemError(errno);
        return false;
    }
    struct Closer {
        int& fd;
        ~Closer() { platform::CloseForQueries(fd); }
    } closer{fd};

    LogWrite(LogDebug, "Calling IOCTL_STORAGE_QUERY_PROPERTY X1...");
    int busType = platform::BusUnknown;
    if (!platform::QueryBusType(disk, busType)) {
        LogSystemError(errno);
        return false;
    }
    LogWrite(LogDebug, "Calling IOCTL_STORAGE_QUERY_PROPERTY X2...");
    platform::DiskStrings strings;
    if (!platform::QueryDiskStrings(disk, strings)) {
        LogSystemError(errno);
        return false;
    }
    if (systemDisks.count(disk)) {
        LogWrite(LogDebug, "%s Not Added. Holds the running system.", path.c_str());
        return false;
    }
    if (IsTestDrive(path)) busType = platform::BusUsb;
    if (busType != platform::BusUsb) {
        LogWrite(LogDebug, "%s Not Added. Not of USB Device Type. Device Type %d", path.c_str(), busType);
        return false;
    }
    record.displayName = DisplayNameOf(strings);
    record.serialNumber = CutToFit(Widen(strings.serial), SerialCapacity);

    LogWrite(LogDebug, "Calling IOCTL_DISK_GET_DRIVE_LAYOUT_EX...");
    platform::DiskLayout layout;
    if (!platform::ReadDiskLayout(fd, path, layout)) {
        LogSystemError(errno);
        return false;
    }
    LogWrite(LogDebug, "Found %d partitions on %s", static_cast<int>(layout.entries.size()), path.c_str());
    std::vector<PartitionRecord> partitions;
    for (size_t i = 0; i < layout.entries.size(); ++i) {
        LogWrite(LogDebug, "Getting Info on Partition %s(%d)", path.c_str(), static_cast<int>(i));
        if (!Counts(layout.entries[i], layout.style)) continue;
        partitions.emplace_back();
        partitions.back().partitionInfo = InfoOf(layout.entries[i], layout.style);
    }

    LogWrite(LogDebug, "Calling IOCTL_DISK_GET_DRIVE_GEOMETRY_EX...");
    platform::DiskGeometry geometry;
    if (platform::ReadDiskGeometry(fd, geometry)) {
        record.diskSize = geometry.diskSize;
        record.bytesPerSector = geometry.bytesPerSector != 0 ? geometry.bytesPerSector : 512;
    } else {
        LogSystemError(errno);
    }
    if (record.diskSize == 0) {
        LogWrite(LogDebug, "   Skipped - Unable to determine size of %s.", path.c_str());
        return false;
    }
    if (partitions.empty()) {
        LogWrite(LogDebug, "   Skipped - No Partitions found on %s.", path.c_str());
        return false;
    }
    LogWrite(LogNormal, "   Adding eligible USB Drive [%s] to list.", record.displayName.c_str());
    record.devicePath = path;
    record.diskNumber = number;
    record.partitionStyle = StyleOf(layout.style);
    record.partitions = std::move(partitions);
    return true;
}

}  // namespace

void DiscoverDrives() {
    LogWrite(LogNormal, "Getting list of eligible removable USB drives...");
    driveTable.Clear();

    const std::set<std::string> systemDisks = platform::SystemDiskNames();
    const std::vector<std::string> disks = platform::ListWholeDisks(MaxDrives);
    size_t slot = 0;
    for (size_t number = 0; number < disks.size() && slot < driveTable.records.size(); ++number) {
        DriveRecord& record = driveTable.records[slot];
        if (ProbeDisk(static_cast<uint32_t>(number), disks[number], systemDisks, record)) {
            ++slot;
        } else {
            record.Clear();  // a skipped disk keeps nothing
        }
    }

    LogWrite(LogDebug, "Mapping Volumes to Drives/Partitions.");
    std::vector<VolumeTarget> targets;
    for (auto& record : driveTable.records)
        if (record.InUse()) targets.push_back({platform::DiskNameOf(record.devicePath), &record.partitions});
    MapVolumes(targets);
}

int ReadDrivePartitions(const DriveRecord& drive, std::vector<PartitionRecord>& partitions) {
    partitions.clear();
    LogWrite(LogDebug, "Calling IOCTL_DISK_GET_DRIVE_LAYOUT_EX...");
    platform::DiskLayout layout;
    if (drive.driveHandle < 0 || !platform::ReadDiskLayout(drive.driveHandle, drive.devicePath, layout)) {
        LogSystemError(drive.driveHandle < 0 ? EBADF : errno);
        LogWrite(LogNormal, "Error: Failed to get drive layout of Drive %s (%s).", drive.displayName.c_str(),
                 drive.devicePath.c_str());
        return -1;
    }
    std::vector<PartitionRecord> list;
    for (const auto& entry : layout.entries) {
        if (!Counts(entry, layout.style)) continue;
        list.emplace_back();
        list.back().partitionInfo = InfoOf(entry, layout.style);
    }
    if (list.empty()) {
        LogWrite(LogNormal, "Warning: No valid partitions found on Drive %s (Disk %u)", drive.displayName.c_str(),
                 drive.diskNumber);
        return 0;
    }

    LogWrite(LogDebug, "Mapping volumes to Drive %s (Disk %u)", drive.displayName.c_str(), drive.diskNumber);
    std::vector<VolumeTarget> targets{{platform::DiskNameOf(drive.devicePath), &list}};
    if (!MapVolumes(targets)) {
        LogSystemError(errno);
        LogWrite(LogNormal, "Error: Failed to get logical strings.");
        return -1;
    }
    partitions = std::move(list);
    return static_cast<int>(partitions.size());
}

}  // namespace tarnwick
