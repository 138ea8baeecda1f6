// The partition table on a disk, read with libfdisk: its style and every
// entry, in the order the table lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::platform {

enum class LayoutStyle : uint32_t { Mbr = 0, Gpt = 1, Raw = 2 };

struct LayoutEntry {
    int64_t startingOffset = 0;   // bytes
    int64_t partitionLength = 0;  // bytes
    uint32_t partitionNumber = 0; // as the kernel numbers the nodes; 0 for an empty MBR slot
    // MBR
    uint8_t partitionType = 0;    // 0 for an empty slot
    bool bootIndicator = false;
    // GPT
    std::string gptType;  // type GUID
    std::string gptId;    // unique GUID
    std::string gptName;
    uint64_t gptAttributes = 0;
};

struct DiskLayout {
    LayoutStyle style = LayoutStyle::Raw;
    uint32_t sectorSize = 512;
    // MBR: the four primary slots, empty ones included, then the logical
    // partitions. GPT: the entries in use. RAW: none.
    std::vector<LayoutEntry> entries;
};

// Reads the table through an open descriptor of the disk (block device or
// image file; O_DIRECT descriptors are fine). False with errno on failure.
bool ReadDiskLayout(int fd, const std::string& name, DiskLayout& layout);

}  // namespace tarnwick::platform
