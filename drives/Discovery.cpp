// Drive discovery: every physical whole disk of the machine is probed in
// disk-number order; the USB disks (and the test drives) with a size and at
// least one partition enter the drive table, then the partitions of those
// drives and the devices stacked on them are looked at for volumes.
#include "drives/Discovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/Text.h"
#include "drives/VolumeMap.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"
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

// The drive's strings are single-byte text, widened character by character;
// the name is kept in its printable form, since it is only ever shown and
// logged.
std::string DisplayNameOf(const platform::DiskStrings& strings) {
    std::string name;
    if (!strings.vendor.empty()) name = Latin1ToUtf8(strings.vendor) + " ";
    if (!strings.model.empty()) name += Latin1ToUtf8(strings.model);
    return CutToFit(Printable(name), ShortTextCapacity);
}

void LogUnplaced(const platform::UnplacedFile& file) {
    if (file.kind == platform::UnplacedFile::SwapArea) {
        LogWrite(LogNormal, "Warning: Could not tell which drive holds swap area %s; that drive may be listed.",
                 Printable(file.path).c_str());
    } else {
        LogWrite(LogNormal, "Warning: Could not tell which drive holds %s, the file behind %s; that drive may be listed.",
                 Printable(file.path).c_str(), Printable(file.holder).c_str());
    }
}

// Probes disk number `number`; fills `record` and returns true when the
// disk is eligible. Every outcome but the adding is logged here.
bool ProbeDisk(uint32_t number, const std::string& disk, const platform::SystemDisks& system, DriveRecord& record) {
    const std::string path = CutToFit("/dev/" + disk, DevicePathCapacity);
    const std::string shown = Printable(path);
    LogWrite(LogDebug, "Opening handle to %s", shown.c_str());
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
    dev_t device = 0;
    if (!platform::QueryBusType(disk, busType) || !platform::DiskDeviceOf(disk, device)) {
        LogSystemError(errno);
        return false;
    }
    LogWrite(LogDebug, "Calling IOCTL_STORAGE_QUERY_PROPERTY X2...");
    platform::DiskStrings strings;
    if (!platform::QueryDiskStrings(disk, strings)) {
        LogSystemError(errno);
        return false;
    }
    if (!platform::NodeIsDisk(fd, device)) {
        LogWrite(LogDebug, "%s Not Added. Its device node is not the disk.", shown.c_str());
        return false;
    }
    if (system.disks.count(disk)) {
        LogWrite(LogDebug, "%s Not Added. Holds the running system.", shown.c_str());
        return false;
    }
    if (IsTestDrive(path)) busType = platform::BusUsb;
    if (busType != platform::BusUsb) {
        LogWrite(LogDebug, "%s Not Added. Not of USB Device Type. Device Type %d", shown.c_str(), busType);
        return false;
    }
    record.displayName = DisplayNameOf(strings);
    record.serialNumber = CutToFit(Latin1ToUtf8(strings.serial), SerialCapacity);
    record.usbPort = strings.port;

    LogWrite(LogDebug, "Calling IOCTL_DISK_GET_DRIVE_LAYOUT_EX...");
    platform::DiskLayout layout;
    if (!platform::ReadDiskLayout(fd, path, layout)) {
        LogSystemError(errno);
        return false;
    }
    LogWrite(LogDebug, "Found %d partitions on %s", static_cast<int>(layout.entries.size()), shown.c_str());
    std::vector<PartitionRecord> partitions;
    bool anyCounted = false;
    for (const auto& entry : layout.entries) anyCounted = anyCounted || Counts(entry, layout.style);
    if (anyCounted) {
        for (size_t i = 0; i < layout.entries.size(); ++i) {
            LogWrite(LogDebug, "Getting Info on Partition %s(%d)", shown.c_str(), static_cast<int>(i));
            if (!Counts(layout.entries[i], layout.style)) continue;
            partitions.emplace_back();
            partitions.back().partitionInfo = InfoOf(layout.entries[i], layout.style);
        }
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
        LogWrite(LogDebug, "   Skipped - Unable to determine size of %s.", shown.c_str());
        return false;
    }
    // A blank drive (no table, or a table without entries) is listed all
    // the same: it is what Zero leaves and what a new stick is, and it can be
    // written or reformatted.
    if (partitions.empty()) LogWrite(LogDebug, "   No Partitions found on %s; listed as a blank drive.", shown.c_str());
    record.devicePath = path;
    record.diskNumber = number;
    record.diskDevice = device;
    record.diskSequence = platform::DiskSequenceOf(device);
    record.readOnly = platform::DiskReadOnly(device);
    record.partitionStyle = StyleOf(layout.style);
    record.partitions = std::move(partitions);
    return true;
}

}  // namespace

namespace {

// The number a disk arriving at `index` of the kernel's list takes beside
// the drives kept in the table: its index, unless a kept drive (numbered
// when it was listed) or an earlier arrival holds it, then the next number
// nobody holds.
uint32_t ArrivalNumber(size_t index, const std::vector<uint32_t>& taken, int64_t& last) {
    int64_t number = std::max<int64_t>(static_cast<int64_t>(index), last + 1);
    while (std::find(taken.begin(), taken.end(), static_cast<uint32_t>(number)) != taken.end()) ++number;
    last = number;
    return static_cast<uint32_t>(number);
}

// Probes every disk not passed over, in disk-number order, into the free
// slots of the table (all of them after a clear), then maps the volumes of
// the drives it added. Returns the slots filled.
std::vector<size_t> AddEligibleDisks(const std::function<bool(const std::string& disk)>& passOver, bool arrivals) {
    const platform::SystemDisks system = platform::FindSystemDisks();
    for (const auto& file : system.unplaced) LogUnplaced(file);

    std::vector<uint32_t> taken;  // the numbers of the drives kept
    for (const auto& record : driveTable.records)
        if (record.InUse()) taken.push_back(record.diskNumber);
    int64_t last = -1;

    // Every physical disk is probed and numbered; the table keeps the first
    // 32 eligible ones.
    const std::vector<std::string> disks = platform::ListWholeDisks();
    std::vector<size_t> added;
    size_t slot = 0;
    DriveRecord spare;
    for (size_t index = 0; index < disks.size(); ++index) {
        if (passOver && passOver(disks[index])) continue;
        while (slot < driveTable.records.size() && driveTable.records[slot].InUse()) ++slot;
        const bool room = slot < driveTable.records.size();
        DriveRecord& record = room ? driveTable.records[slot] : spare;
        const uint32_t number = arrivals ? ArrivalNumber(index, taken, last) : static_cast<uint32_t>(index);
        if (ProbeDisk(number, disks[index], system, record)) {
            if (room) {
                LogWrite(LogNormal, "   Adding eligible USB Drive [%s] to list.", ShownName(record));
                added.push_back(slot);
                continue;
            }
            LogWrite(LogNormal, "   Not adding eligible USB Drive [%s] (%s): the list is full (%d drives).",
                     ShownName(record), Printable(record.devicePath).c_str(), MaxDrives);
        }
        record.Clear();  // a skipped disk keeps nothing
    }

    LogWrite(LogDebug, "Mapping Volumes to Drives/Partitions.");
    std::vector<VolumeTarget> targets;
    for (size_t filled : added) {
        DriveRecord& record = driveTable.records[filled];
        targets.push_back({platform::DiskNameOf(record.devicePath), &record.partitions});
    }
    MapVolumes(targets);
    return added;
}

}  // namespace

void DiscoverDrives(const std::function<bool(const std::string& disk)>& passOver) {
    LogWrite(LogNormal, "Getting list of eligible removable USB drives...");
    driveTable.Clear();
    AddEligibleDisks(passOver, false);
}

std::vector<size_t> DiscoverArrivedDrives(const std::function<bool(const std::string& disk)>& passOver) {
    LogWrite(LogNormal, "Looking for USB drives plugged in since the list was made...");
    return AddEligibleDisks(passOver, true);
}

bool StillListed(const DriveRecord& record) {
    if (!record.InUse() || record.diskDevice == 0) return false;
    const std::string disk = platform::DiskNameOf(record.devicePath);
    const std::vector<std::string> disks = platform::ListWholeDisks();
    if (std::find(disks.begin(), disks.end(), disk) == disks.end()) return false;
    dev_t device = 0;
    if (!platform::DiskDeviceOf(disk, device) || device != record.diskDevice) return false;
    if (record.diskSequence != 0 && platform::DiskSequenceOf(device) != record.diskSequence) return false;
    // A loop device whose file was detached keeps its number, with no
    // medium behind it: its size tells.
    int fd = platform::OpenForQueries(record.devicePath);
    if (fd < 0) return false;
    platform::DiskGeometry geometry;
    const bool same = platform::NodeIsDisk(fd, device) && platform::ReadDiskGeometry(fd, geometry) &&
                      geometry.diskSize == record.diskSize;
    platform::CloseForQueries(fd);
    if (!same) return false;
    platform::DiskStrings strings;
    if (!platform::QueryDiskStrings(disk, strings)) return false;
    return CutToFit(Latin1ToUtf8(strings.serial), SerialCapacity) == record.serialNumber;
}

int ReadDrivePartitions(const DriveRecord& drive, std::vector<PartitionRecord>& partitions) {
    partitions.clear();
    LogWrite(LogDebug, "Calling IOCTL_DISK_GET_DRIVE_LAYOUT_EX...");
    platform::DiskLayout layout;
    if (drive.driveHandle < 0 || !platform::ReadDiskLayout(drive.driveHandle, drive.devicePath, layout)) {
        LogSystemError(drive.driveHandle < 0 ? EBADF : errno);
        LogWrite(LogNormal, "Error: Failed to get drive layout of Drive %s (%s).", ShownName(drive),
                 Printable(drive.devicePath).c_str());
        return -1;
    }
    std::vector<PartitionRecord> list;
    for (const auto& entry : layout.entries) {
        if (!Counts(entry, layout.style)) continue;
        list.emplace_back();
        list.back().partitionInfo = InfoOf(entry, layout.style);
    }
    if (list.empty()) {
        LogWrite(LogNormal, "Warning: No valid partitions found on Drive %s (Disk %u)", ShownName(drive),
                 drive.diskNumber);
        return 0;
    }

    LogWrite(LogDebug, "Mapping volumes to Drive %s (Disk %u)", ShownName(drive), drive.diskNumber);
    std::vector<VolumeTarget> targets{{platform::DiskNameOf(drive.devicePath), &list}};
    if (!MapVolumes(targets)) {
        LogSystemError(errno);
        LogWrite(LogNormal, "Error: Failed to get logical strings.");
        return -1;
    }
    partitions = std::move(list);
    return static_cast<int>(partitions.size());
}

bool ReadVolumesNow(const DriveRecord& drive, std::vector<PartitionRecord>& partitions, PartitionStyle& style) {
    if (!StillListed(drive)) return false;
    int fd = platform::OpenForQueries(drive.devicePath);
    if (fd < 0) return false;
    platform::DiskLayout layout;
    const bool read = platform::ReadDiskLayout(fd, drive.devicePath, layout);
    platform::CloseForQueries(fd);
    if (!read) return false;
    std::vector<PartitionRecord> list;
    for (const auto& entry : layout.entries) {
        if (!Counts(entry, layout.style)) continue;
        list.emplace_back();
        list.back().partitionInfo = InfoOf(entry, layout.style);
    }
    std::vector<VolumeTarget> targets{{platform::DiskNameOf(drive.devicePath), &list}};
    if (!list.empty() && !MapVolumes(targets)) return false;
    partitions = std::move(list);
    style = StyleOf(layout.style);
    return true;
}

}  // namespace tarnwick
