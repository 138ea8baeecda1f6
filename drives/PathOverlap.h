// Whether a file lies on one of a drive's file systems.
#pragma once

#include <string>

#include "drives/DriveTable.h"

namespace tarnwick {

// True when `path` (or, for a file still to be created, the folder it would
// go to) lies on a file system mounted from the drive: one of its volumes,
// a device stacked on its partitions (loop, LVM, md, ...), or anything built
// on those (a loop file on it, a btrfs with a member on it, an overlay layer).
// Also true when writing the drive would write the path: for a loop device,
// the path is its backing file, lies on a file system held in that file, or
// in a file that file lies in.
bool PathLiesOnDrive(const std::string& path, const DriveRecord& drive);

}  // namespace tarnwick
