/*
 * Fills partition records in place with the file systems and mounts found on their block devices.
 * MapVolumes reads the mount table once, pairs kernel partitions with records by number, and has
 * each pair and the devices stacked on it inspected against that same table.
 */
#include "drives/VolumeMap.h"

#include <cerrno>

#include "common/Text.h"
#include "log/Log.h"
#include "platform/linux/DiskEnumeration.h"
#include "platform/linux/MountTable.h"
#include "platform/linux/StackedDevices.h"
#include "platform/linux/VolumeProbe.h"

namespace tarnwick {

namespace {

constexpr size_t VolumeTextCapacity = 16;  // label and file system: 15 characters

// What one inspection found; an empty string means that item is missing.
struct Volume {
    bool present = false;  // a file system is on it, or it is mounted
    std::string mountPoint;
    std::string label;
    std::string fileSystem;
};

std::string FirstMountOf(dev_t device, const std::vector<platform::MountEntry>& mounts) {
    const auto found = platform::MountsOfDevice(mounts, device);
    return found.empty() ? std::string() : found.front()->mountPoint;
}

// Logs the inspection of one block device and reads what is on it.
Volume Inspect(const std::string& node, dev_t device, const std::vector<platform::MountEntry>& mounts) {
    LogWrite(LogDebug, "Inspecting Volume %s", Printable(node).c_str());
    Volume volume;
    volume.mountPoint = FirstMountOf(device, mounts);
    platform::VolumeInfo info;
    // A failed probe is only logged. The mount point comes from the table, so a mounted device
    // still counts as present without a label or file system.
    if (platform::ProbeVolume(node, info)) {
        volume.label = CutToFit(info.label, VolumeTextCapacity);
        volume.fileSystem = CutToFit(info.fileSystem, VolumeTextCapacity);
    } else {
        LogText(LogDebug, FormatSystemError(errno, ""));
    }
    volume.present = !volume.fileSystem.empty() || !volume.mountPoint.empty();
    return volume;
}

void MapPartition(PartitionRecord& partition, const platform::PartitionNode& node,
                  const std::vector<platform::MountEntry>& mounts) {
    const std::string path = "/dev/" + node.name;
    Volume volume = Inspect(path, node.device, mounts);
    // Otherwise the volume fields stay as they were; PathLiesOnDrive skips a partition whose
    // volumePath is empty.
    if (volume.present) {
        partition.volumePath = path;
        partition.volumeDevice = node.device;
        partition.mountPoint = volume.mountPoint;
        partition.volumeLabel = volume.label;
        partition.fileSystem = volume.fileSystem;
    }
    // Runs whether or not the partition itself holds a volume, since a file system may exist only
    // on a device above it. Entries are appended, so mapping the same record twice would list its
    // devices twice.
    for (const platform::StackedDevice& device : platform::DevicesStackedOn(node.device)) {
        StackedVolume stacked;
        stacked.name = device.name;
        stacked.devicePath = "/dev/" + device.name;
        stacked.device = device.device;
        Volume on = Inspect(stacked.devicePath, device.device, mounts);
        stacked.mountPoint = on.mountPoint;
        stacked.volumeLabel = on.label;
        stacked.fileSystem = on.fileSystem;
        partition.stacked.push_back(std::move(stacked));
    }
}

}  // namespace

bool MapVolumes(std::vector<VolumeTarget>& targets) {
    // Cleared first so that a leftover error is not taken for the table's. An empty table with no
    // error set is reported as ENOENT, which gives the caller an errno in either case.
    errno = 0;
    const std::vector<platform::MountEntry> mounts = platform::ReadMountTable();
    if (mounts.empty()) {
        if (errno == 0) errno = ENOENT;
        return false;
    }
    for (auto& target : targets) {
        for (const auto& node : platform::ListPartitionNodes(target.diskName)) {
            for (auto& partition : *target.partitions) {
                // Numbers are compared, not positions, so gaps such as partitions 1 and 5 still
                // pair correctly. A node without a record is passed over, and the first record
                // with the number takes it.
                if (partition.partitionInfo.partitionNumber != node.number) continue;
                MapPartition(partition, node, mounts);
                break;
            }
        }
    }
    // Failed probes and unmatched partitions do not change this result; only an empty mount table
    // gives false.
    return true;
}

}  // namespace tarnwick
