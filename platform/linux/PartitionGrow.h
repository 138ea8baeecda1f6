// Growing one entry of a disk's partition table (MBR or GPT) with libfdisk,
// and making the kernel's partitions of the disk match the table on it.
//
// Every function takes an open descriptor of the whole disk (O_DIRECT is
// fine) and its /dev name (for libfdisk's messages), and returns false with
// errno on failure.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::platform {

// The kernel lets go of the disk's partitions: the disk's cache is written
// out and dropped, then every partition the kernel has of it is removed
// (BLKPG). EBUSY when one of them is in use (mounted, held open).
bool ReleaseKernelPartitions(int fd);

// The kernel takes up the partitions of the table now on the disk: where it
// reads tables itself, BLKRRPART (retried for a moment while the disk is
// busy); then every entry it does not have as the table has it is added,
// resized or replaced partition by partition (BLKPG), as partx does, which
// is all the work where the kernel reads no tables (or is kept from it, as
// for a loop device set up without partition scanning).
bool LoadKernelPartitions(int fd, const std::string& name);

// The BLKPG half of LoadKernelPartitions alone: removes, resizes and adds
// the kernel's partitions of the disk until they are those of its table.
bool MatchKernelPartitions(int fd, const std::string& name);

// Where the space that partitions may use ends, in bytes from the start of
// the disk: the disk's size for an MBR table; for a GPT the end of its last
// usable sector once the backup table stands at the end of the disk. A GPT
// written for a smaller disk (an image) has its backup header and entries
// short of the end: they are moved to the end and the table written again,
// so that the disk stays a valid GPT and the space behind the old backup
// becomes usable. EINVAL for a disk without an MBR or GPT table.
bool FitTableToDisk(int fd, const std::string& name, uint64_t& usableEnd);

// Grows table entry `partitionNumber` (as the kernel numbers the nodes) by
// `bytesToGrow` (whole sectors) at its end, writes the table and resizes the
// kernel's partition to match. ERANGE when the grown entry would pass the
// usable end or reach into another entry; EINVAL when the growth is not
// whole sectors or there is no such entry.
bool GrowPartition(int fd, const std::string& name, uint32_t partitionNumber, int64_t bytesToGrow);

}  // namespace tarnwick::platform
