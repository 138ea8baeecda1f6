// What a file system says it uses: the byte ranges of a volume that hold its
// own structures (boot sectors, superblocks, group descriptors, FATs, bitmaps,
// inode tables, the MFT and its mirror, the journal) or the data of its files
// and folders. Everything else in the volume is free space by the file
// system's own account, whatever bytes it holds.
//
// Each reader looks at one kind of file system through `VolumeRead` and never
// writes. A reader that finds its kind but cannot account for every block
// (a dirty file system, a damaged or partly unreadable bitmap) says so, and
// its caller keeps the whole volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarnwick {

// Reads `length` bytes at `offset` (0 = the volume's first byte) into
// `buffer`. False on an error or a short read.
using VolumeRead = std::function<bool(uint64_t offset, void* buffer, size_t length)>;

struct ByteExtent {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const ByteExtent&) const = default;
};

enum class UsedBlocksOutcome {
    Read,         // `used` accounts for every byte in use
    NotThisKind,  // the volume does not hold this reader's kind
    Dirty,        // the file system says it was not left clean
    Unreadable,   // its kind, but its structures could not be read whole
};

struct UsedBlocks {
    UsedBlocksOutcome outcome = UsedBlocksOutcome::Unreadable;
    std::string fileSystem;        // "ext4", "vfat", "exfat", "ntfs", …
    std::vector<ByteExtent> used;  // ascending, neither overlapping nor touching
    std::string reason;            // for Dirty and Unreadable, a short text
};

// FAT12, FAT16 and FAT32: the reserved sectors, the FATs, the FAT12/16 root
// folder and every cluster the first FAT marks used (or bad).
UsedBlocks ReadFatUsedBlocks(const VolumeRead& read, uint64_t volumeSize);
// exFAT: the boot regions, the FATs and every cluster the allocation bitmap
// marks used.
UsedBlocks ReadExfatUsedBlocks(const VolumeRead& read, uint64_t volumeSize);
// NTFS: the boot sector and its backup and every cluster $Bitmap marks used
// (the MFT, its mirror and the log file among them).
UsedBlocks ReadNtfsUsedBlocks(const VolumeRead& read, uint64_t volumeSize);
// ext2, ext3 and ext4 through libext2fs: every block its block bitmaps mark
// used (metadata and the journal among them).
UsedBlocks ReadExtUsedBlocks(const VolumeRead& read, uint64_t volumeSize);

// Adds [offset, offset + length) to `extents`, kept ascending and merged.
void AddExtent(std::vector<ByteExtent>& extents, uint64_t offset, uint64_t length);

}  // namespace tarnwick
