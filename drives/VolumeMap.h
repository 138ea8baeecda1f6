// The volumes of the drives: every partition that holds a file system
// (libblkid), mounted or not, with where it is mounted, and the devices
// stacked on each partition (a loop device over it, device-mapper, md) with
// their own file systems and mounts.
#pragma once

#include <string>
#include <vector>

#include "drives/DriveTable.h"

namespace tarnwick {

struct VolumeTarget {
    std::string diskName;                     // "sdb", "loop3"
    std::vector<PartitionRecord>* partitions; // matched by partition number
};

// For each kernel partition of a target that has a record, logs "Inspecting
// Volume <node>" and probes it: a partition with a file system (or mounted)
// gets its volumePath (the node), volumeDevice, label, file system and, when
// mounted, mountPoint (the first mount in the table). Then every device
// stacked on it is inspected the same way into its `stacked` list. False with
// errno when the mount table cannot be read (nothing is mapped then).
bool MapVolumes(std::vector<VolumeTarget>& targets);

}  // namespace tarnwick
