// Finding the drives Tarnwick may work on: USB disks (or the test drives)
// with at least one partition and a known size, never a disk that holds the
// running system.
#pragma once

#include <vector>

#include "drives/DriveTable.h"

namespace tarnwick {

// Clears driveTable and fills it from slot 0 in disk-number order, then maps
// every mounted volume to the partition that holds it. UI thread, no run active.
void DiscoverDrives();

// Reads the layout and volumes of one drive again (its driveHandle open).
// Returns the number of partitions with the list in `partitions`, 0 when the
// drive has none, -1 on failure. The record itself is not changed.
int ReadDrivePartitions(const DriveRecord& drive, std::vector<PartitionRecord>& partitions);

}  // namespace tarnwick
