// The whole disks of this machine as drive candidates, and the partition
// nodes the kernel made for a disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::platform {

inline constexpr size_t MaxDiskNumbers = 32;

// Names of /sys/block in natural order ("loop2" before "loop10"), at most
// `limit`. Loop devices with nothing attached and ram/zram devices are left
// out and take no number: the index in the list is the disk number.
std::vector<std::string> ListWholeDisks(size_t limit = MaxDiskNumbers);

// Digit runs compared as numbers, everything else character by character.
bool NaturalLess(const std::string& a, const std::string& b);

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

}  // namespace tarnwick::platform
