// Which partitions of the drives are mounted, where, and with what label and
// file system: the mount table read against the kernel's partitions of each
// drive.
#pragma once

#include <string>
#include <vector>

#include "drives/DriveTable.h"

namespace tarnwick {

struct VolumeTarget {
    std::string diskName;                     // "sdb", "loop3"
    std::vector<PartitionRecord>* partitions; // matched by partition number
};

// For each mount of a partition of a target, in mount-table order, logs
// "Inspecting Volume <mount point>"; the first mount of a partition sets its
// volumePath (the partition node), mountPoint, volumeDevice, label and file
// system. False with errno when the mount table cannot be read (nothing is
// mapped then).
bool MapVolumes(std::vector<VolumeTarget>& targets);

}  // namespace tarnwick
