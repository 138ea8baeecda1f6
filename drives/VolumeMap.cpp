#include "drives/VolumeMap.h"

#include <cerrno>
#include <map>

#include "common/Text.h"
#include "log/Log.h"
#include "platform/linux/DiskEnumeration.h"
#include "platform/linux/MountTable.h"
#include "platform/linux/VolumeProbe.h"

namespace tarnwick {

namespace {

constexpr size_t VolumeTextCapacity = 16;  // label and file system: 15 characters

struct PartitionPlace {
    PartitionRecord* partition;
    std::string node;  // "/dev/sdb1"
};

}  // namespace

bool MapVolumes(std::vector<VolumeTarget>& targets) {
    errno = 0;
    const std::vector<platform::MountEntry> mounts = platform::ReadMountTable();
    if (mounts.empty()) {
        if (errno == 0) errno = ENOENT;
        return false;
    }

    std::map<dev_t, PartitionPlace> places;
    for (auto& target : targets) {
        for (const auto& node : platform::ListPartitionNodes(target.diskName)) {
            for (auto& partition : *target.partitions) {
                if (partition.partitionInfo.partitionNumber != node.number) continue;
                places[node.device] = {&partition, "/dev/" + node.name};
                break;
            }
        }
    }

    for (const auto& mount : mounts) {
        auto place = places.find(mount.device);
        if (place == places.end()) continue;
        LogWrite(LogDebug, "Inspecting Volume %s", mount.mountPoint.c_str());
        PartitionRecord& partition = *place->second.partition;
        if (!partition.volumePath.empty()) continue;  // mounted more than once: the first mount counts
        partition.volumePath = place->second.node;
        partition.mountPoint = mount.mountPoint;
        partition.volumeDevice = mount.device;
        platform::VolumeInfo info;
        if (platform::ProbeVolume(partition.volumePath, info)) {
            partition.volumeLabel = CutToFit(info.label, VolumeTextCapacity);
            partition.fileSystem = CutToFit(info.fileSystem, VolumeTextCapacity);
        } else {
            LogText(LogDebug, FormatSystemError(errno, ""));
        }
    }
    return true;
}

}  // namespace tarnwick
