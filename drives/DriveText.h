// The texts of the drive tree's lines.
#pragma once

#include <cstdint>
#include <string>

#include "drives/DriveTable.h"

namespace tarnwick {

// "%.1f GB" of bytes / 2^30, or "%.1f MB" of bytes / 2^20 below 2^30 unless alwaysGb.
std::string SizeText(uint64_t bytes, bool alwaysGb);
// "<name> (Serial: <serial> Disk: <n>, Part. Type: MBR, Size: 7.5 GB, Volumes: /media/x, NA)"
std::string DriveText(const DriveRecord& drive);
// "<mount point> Label: DATA, FileSystem: NTFS, Size: 14.0 GB"
std::string PartitionText(const PartitionRecord& partition);

}  // namespace tarnwick
