// Which blocks of a drive a created image's block map leaves out: only the
// free space of the file systems Tarnwick reads, by their own account. The
// partition tables (MBR and its extended boot records, both GPT headers and
// entry arrays), the gaps between partitions, every partition whose file
// system is not read (unknown, claimed by two kinds, dirty, damaged, larger
// than its partition, overlapping another, mounted for writing or under a
// stacked device) and every block a read file system uses stay in the map,
// zeros or not. A drive with no partitions is one volume, read the same way.
#pragma once

#include <cstdint>
#include <vector>

#include "drives/DriveTable.h"
#include "filesystems/UsedBlocks.h"

namespace tarnwick {

// Blocks `first` to `last` (inclusive) of a map's block size.
struct BlockSpan {
    uint64_t first = 0;
    uint64_t last = 0;
    bool operator==(const BlockSpan&) const = default;
};

// The free space of the drive open in `drive.driveHandle` (diskSize bytes),
// read through that handle before the copy: its layout afresh, the kind of
// each volume by libblkid, and the reader of that kind. Each volume that is
// not read gets one level-1 line "Partition N of DRIVE (Disk D) is not read
// for free space: all of its blocks are copied." ("Drive DRIVE (Disk D)" for
// a drive without partitions), its reason at level 2. Returns the blocks of
// `blockSize` bytes that lie wholly in free space, ascending; none when
// nothing is read.
std::vector<BlockSpan> ReadFreeMapBlocks(const DriveRecord& drive, uint32_t blockSize);

// The blocks of `blockSize` bytes of a drive of `size` bytes (its last block
// cut short at the end) that lie wholly in `free`, byte extents ascending,
// neither overlapping nor touching.
std::vector<BlockSpan> BlocksWhollyInside(const std::vector<ByteExtent>& free, uint64_t size, uint32_t blockSize);

}  // namespace tarnwick
