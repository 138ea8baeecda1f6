// FAT12, FAT16 and FAT32 from their boot sector and their FAT.
//
// Layout: the reserved sectors (boot sector, FAT32's FSInfo and backup boot
// sector among them), then the FATs, then (FAT12/16) the fixed root folder,
// then the clusters, numbered from 2. A FAT entry of 0 is a free cluster;
// anything else (a next cluster, an end of chain, a bad cluster) keeps it.
#include <cstring>

#include "filesystems/OnDisk.h"
#include "filesystems/UsedBlocks.h"

namespace tarnwick {

namespace {

using namespace ondisk;

const char kKind[] = "vfat";

UsedBlocks Unreadable(const char* reason) { return Outcome(UsedBlocksOutcome::Unreadable, kKind, reason); }
UsedBlocks NotFat() { return Outcome(UsedBlocksOutcome::NotThisKind, kKind); }

}  // namespace

UsedBlocks ReadFatUsedBlocks(const VolumeRead& read, uint64_t volumeSize)
{
    if (volumeSize < 512)
        return NotFat();
    uint8_t boot[512];
    if (!read(0, boot, sizeof boot))
        return Unreadable("its boot sector cannot be read");

    // What every FAT boot sector has: a jump and the signature (which NTFS
    // and exFAT share, with names of their own). A boot sector that also
    // names itself FAT in its extended fields is taken as FAT, and a field
    // out of its few allowed values makes it unreadable; one without that
    // name is FAT only when every field holds.
    if (boot[510] != 0x55 || boot[511] != 0xAA)
        return NotFat();
    if (!(boot[0] == 0xEB && boot[2] == 0x90) && boot[0] != 0xE9)
        return NotFat();
    if (std::memcmp(boot + 3, "NTFS    ", 8) == 0 || std::memcmp(boot + 3, "EXFAT   ", 8) == 0)
        return NotFat();
    auto extendedSignature = [](uint8_t b) { return b == 0x28 || b == 0x29; };
    const bool named = (extendedSignature(boot[38]) && std::memcmp(boot + 54, "FAT", 3) == 0) ||
                       (extendedSignature(boot[66]) && std::memcmp(boot + 82, "FAT32", 5) == 0);
    auto badField = [&](const char* reason) { return named ? Unreadable(reason) : NotFat(); };
    const uint32_t bytesPerSector = Le16(boot + 11);
    const uint32_t sectorsPerCluster = boot[13];
    const uint32_t reservedSectors = Le16(boot + 14);
    const uint32_t fatCount = boot[16];
    const uint32_t rootEntries = Le16(boot + 17);
    const uint32_t totalSectors16 = Le16(boot + 19);
    const uint8_t media = boot[21];
    const uint32_t fatSectors16 = Le16(boot + 22);
    const uint32_t totalSectors32 = Le32(boot + 32);
    if (bytesPerSector < 512 || bytesPerSector > 4096 || !IsPowerOfTwo(bytesPerSector))
        return badField("its boot sector gives an impossible sector size");
    if (!IsPowerOfTwo(sectorsPerCluster))
        return badField("its boot sector gives an impossible cluster size");
    if (reservedSectors == 0 || fatCount == 0)
        return badField("its boot sector gives no reserved sectors or no FAT");
    if (media != 0xF0 && media < 0xF8)
        return badField("its boot sector gives an unknown media type");

    // FAT32 is told by its layout (no 16-bit FAT size), FAT12 from FAT16 by
    // the count of clusters.
    const bool fat32 = fatSectors16 == 0;
    const uint64_t fatSectors = fat32 ? Le32(boot + 36) : fatSectors16;
    const uint64_t totalSectors = totalSectors16 != 0 ? totalSectors16 : totalSectors32;
    if (fatSectors == 0 || totalSectors == 0)
        return Unreadable("its boot sector gives no size");
    if (fat32 && (rootEntries != 0 || Le16(boot + 42) != 0))
        return Unreadable("its FAT32 boot sector is not one this reader knows");
    if (!fat32 && rootEntries == 0)
        return Unreadable("its boot sector gives no root folder");
    if (totalSectors > volumeSize / bytesPerSector)
        return Unreadable("the file system is larger than its volume");

    const uint64_t rootSectors = (uint64_t{rootEntries} * 32 + bytesPerSector - 1) / bytesPerSector;
    const uint64_t fatStart = reservedSectors;
    const uint64_t rootStart = fatStart + fatSectors * fatCount;
    const uint64_t dataStart = rootStart + rootSectors;
    if (dataStart >= totalSectors)
        return Unreadable("its FATs and root folder do not fit in it");
    const uint64_t clusters = (totalSectors - dataStart) / sectorsPerCluster;
    if (clusters == 0)
        return Unreadable("it has no clusters");

    unsigned bits = fat32 ? 32 : clusters < 4085 ? 12 : 16;
    if (bits == 16 && clusters >= 65525)
        return Unreadable("it has more clusters than FAT16 can number");
    if (bits == 32 && clusters + 1 >= 0x0FFFFFF7)
        return Unreadable("it has more clusters than FAT32 can number");
    // The FAT holds entries 0 and 1 and one for each cluster.
    const uint64_t entries = clusters + 2;
    const uint64_t fatBytesUsed = bits == 12 ? (entries * 3 + 1) / 2 : entries * (bits / 8);
    if (fatBytesUsed > fatSectors * bytesPerSector)
        return Unreadable("its FAT is too small for its clusters");

    // FAT32 may keep one FAT active and the others stale.
    uint32_t activeFat = 0;
    if (fat32) {
        uint16_t extFlags = Le16(boot + 40);
        if (extFlags & 0x80)
            activeFat = extFlags & 0x0F;
        if (activeFat >= fatCount)
            return Unreadable("its active FAT is not among its FATs");
        uint32_t rootCluster = Le32(boot + 44);
        if (rootCluster < 2 || rootCluster > clusters + 1)
            return Unreadable("its root folder lies outside its clusters");
    }

    // The boot sector's own mark that the volume was left in use.
    if (boot[fat32 ? 65 : 37] & 0x01)
        return Outcome(UsedBlocksOutcome::Dirty, kKind, "it was not unmounted cleanly");

    const uint64_t clusterBytes = uint64_t{sectorsPerCluster} * bytesPerSector;
    const uint64_t heap = dataStart * bytesPerSector;
    UsedBlocks result = Outcome(UsedBlocksOutcome::Read, kKind);
    AddExtent(result.used, 0, heap);  // reserved sectors, FATs, root folder

    uint64_t runStart = 0, runLength = 0;
    auto keep = [&](uint64_t cluster) {
        if (runLength != 0 && runStart + runLength == cluster) {
            ++runLength;
            return;
        }
        if (runLength != 0)
            AddExtent(result.used, heap + (runStart - 2) * clusterBytes, runLength * clusterBytes);
        runStart = cluster;
        runLength = 1;
    };

    const uint64_t fatOffset = (fatStart + uint64_t{activeFat} * fatSectors) * bytesPerSector;
    bool dirty = false;
    const char* dirtyReason = nullptr;
    uint64_t entry = 0;  // the entry at the start of the next piece
    // FAT12 entries straddle bytes: read its FAT whole (at most 6 KiB);
    // FAT16 and FAT32 in pieces that hold whole entries.
    const size_t piece = bits == 12 ? static_cast<size_t>(fatBytesUsed) : kPiece;
    bool ok = ReadInPieces(read, fatOffset, fatBytesUsed, [&](const uint8_t* bytes, size_t count) {
        uint64_t n = bits == 12 ? entries : count / (bits / 8);
        for (uint64_t i = 0; i < n; ++i, ++entry) {
            uint32_t value;
            if (bits == 12) {
                const uint8_t* p = bytes + entry * 3 / 2;
                value = (entry & 1) ? (p[0] >> 4 | p[1] << 4) : (p[0] | (p[1] & 0x0F) << 8);
            } else if (bits == 16) {
                value = Le16(bytes + i * 2);
            } else {
                value = Le32(bytes + i * 4) & 0x0FFFFFFF;
            }
            if (entry == 1 && bits != 12) {
                // The clean-shutdown and no-hard-error bits of entry 1.
                uint32_t clean = bits == 16 ? 0x8000 : 0x08000000;
                uint32_t noError = bits == 16 ? 0x4000 : 0x04000000;
                if (!(value & clean)) {
                    dirty = true;
                    dirtyReason = "it was not unmounted cleanly";
                } else if (!(value & noError)) {
                    dirty = true;
                    dirtyReason = "it recorded a disk error";
                }
                if (dirty)
                    return false;
            }
            if (entry >= 2 && value != 0)
                keep(entry);
        }
        return true;
    }, piece);
    if (dirty)
        return Outcome(UsedBlocksOutcome::Dirty, kKind, dirtyReason);
    if (!ok)
        return Unreadable("its FAT cannot be read");
    if (runLength != 0)
        AddExtent(result.used, heap + (runStart - 2) * clusterBytes, runLength * clusterBytes);
    return result;
}

}  // namespace tarnwick
