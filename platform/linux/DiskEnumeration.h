// The whole disks of this machine as drive candidates, and the partition
// nodes the kernel made for a disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::platform {

// The physical whole disks of /sys/block (those with a device behind them:
// sd, nvme, mmcblk, vd, ...; not loop, dm, md, zram, ram, nbd or optical
// drives), every one of them, in the order the kernel names them. The index
// in the list is the disk number. With test drives named, those alone are
// listed, and they count as physical.
std::vector<std::string> ListWholeDisks();

// The kernel's naming order: the drive family first ("nvme", "sd"), then a
// disk's letters with a shorter run first ("sdz" before "sdaa"), digit runs
// compared as numbers ("nvme0n2" before "nvme0n10").
bool KernelNameLess(const std::string& a, const std::string& b);

// The disk's device number (/sys/block/<disk>/dev). False with errno when it
// cannot be read.
bool DiskDeviceOf(const std::string& disk, dev_t& device);

struct PartitionNode {
    std::string name;         // "sdb1", "loop3p1"
    uint32_t number = 0;      // the kernel's partition number
    dev_t device = 0;         // major:minor
};
// The kernel's partitions of a whole disk (/sys/block/<disk>/<part>), in
// partition-number order; empty when it has none.
std::vector<PartitionNode> ListPartitionNodes(const std::string& disk);

// "/dev/sdb" -> "sdb"; any other path gives its last component.
std::string DiskNameOf(const std::string& devicePath);

// Opens a /dev node (under the system root) read-only for queries, without
// waiting for a medium; -1 with errno on failure.
int OpenForQueries(const std::string& devicePath);
void CloseForQueries(int& fd);  // sets fd to -1

// Whether an open node is the disk with device number `device`: a block
// device of that number, or, under a test root only, a plain file standing
// in for the disk.
bool NodeIsDisk(int fd, dev_t device);

}  // namespace tarnwick::platform
