// The texts of the drive tree's lines. Texts from outside (drive strings,
// labels, mount points) appear in their printable form.
#pragma once

#include <cstdint>
#include <string>

#include "drives/DriveTable.h"

namespace tarnwick {

// "%.1f GB" of bytes / 2^30, or "%.1f MB" of bytes / 2^20 below 2^30 unless alwaysGb.
std::string SizeText(uint64_t bytes, bool alwaysGb);
// "<name> (Serial: <serial> Disk: <n>, Part. Type: MBR, Size: 7.5 GB, Volumes: /media/x, NA)".
// A partition's entry in the volume list is its mount point, else that of
// the first device stacked on it that is mounted, else NA.
std::string DriveText(const DriveRecord& drive);
// "<mount point> Label: DATA, FileSystem: NTFS, Size: 14.0 GB", the mount
// point only when mounted; then, for each device stacked on the partition,
// " [<name>: <mount point> Label: ..., FileSystem: ...]".
std::string PartitionText(const PartitionRecord& partition);

}  // namespace tarnwick
