// exFAT from its boot region, its FAT and its allocation bitmap.
//
// Layout: the main boot region (12 sectors: boot sector, 8 extended boot
// sectors, OEM parameters, a reserved sector, the checksum sector) and its
// backup (12 more), the FAT(s) at FatOffset, the cluster heap at
// ClusterHeapOffset, clusters numbered from 2. The allocation bitmap, found
// through the root folder's entry for it, has one bit per heap cluster; a
// file whose clusters are contiguous may leave its FAT entries unset, so the
// bitmap, not the FAT, says what is used.
#include <cstring>
#include <set>

#include "filesystems/OnDisk.h"
#include "filesystems/UsedBlocks.h"

namespace tarnwick {

namespace {

using namespace ondisk;

const char kKind[] = "exfat";

UsedBlocks Unreadable(const char* reason) { return Outcome(UsedBlocksOutcome::Unreadable, kKind, reason); }

constexpr uint32_t kEndOfChain = 0xFFFFFFFF;

// Contiguous clusters of a chain.
struct ClusterRun {
    uint32_t first = 0;
    uint32_t count = 0;
};

class Volume {
public:
    Volume(const VolumeRead& read, uint64_t fatOffset, uint32_t clusterCount)
        : read_(read), fatOffset_(fatOffset), clusterCount_(clusterCount)
    {
    }

    // Follows the FAT from `first` for exactly `clusters` clusters. False
    // when the chain breaks, loops or ends early.
    bool Chain(uint32_t first, uint64_t clusters, std::vector<ClusterRun>& runs)
    {
        runs.clear();
        uint32_t cluster = first;
        for (uint64_t i = 0; i < clusters; ++i) {
            if (cluster < 2 || cluster > uint64_t{clusterCount_} + 1)
                return false;
            if (!runs.empty() && runs.back().first + runs.back().count == cluster)
                ++runs.back().count;
            else
                runs.push_back({cluster, 1});
            if (i + 1 == clusters)
                break;
            uint32_t next;
            if (!Next(cluster, next))
                return false;
            cluster = next;  // the end mark (0xFFFFFFFF) and the bad mark fail above
        }
        return true;
    }

    // The FAT entry of `cluster` (which lies among the clusters).
    bool Next(uint32_t cluster, uint32_t& value)
    {
        constexpr uint64_t kPage = 64 * 1024;
        uint64_t at = uint64_t{cluster} * 4;
        uint64_t page = at / kPage * kPage;
        if (page_ != page || cache_.empty()) {
            uint64_t fatBytes = (uint64_t{clusterCount_} + 2) * 4;
            uint64_t length = std::min(kPage, fatBytes - page);
            cache_.resize(static_cast<size_t>(length));
            if (!read_(fatOffset_ + page, cache_.data(), cache_.size())) {
                cache_.clear();
                return false;
            }
            page_ = page;
        }
        value = Le32(cache_.data() + (at - page));
        return true;
    }

private:
    const VolumeRead& read_;
    uint64_t fatOffset_;
    uint32_t clusterCount_;
    std::vector<uint8_t> cache_;
    uint64_t page_ = 0;
};

uint32_t BootChecksum(const uint8_t* sectors, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
        if (i == 106 || i == 107 || i == 112)  // VolumeFlags and PercentInUse
            continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + sectors[i];
    }
    return sum;
}

}  // namespace

UsedBlocks ReadExfatUsedBlocks(const VolumeRead& read, uint64_t volumeSize)
{
    if (volumeSize < 512)
        return Outcome(UsedBlocksOutcome::NotThisKind, kKind);
    uint8_t boot[512];
    if (!read(0, boot, sizeof boot))
        return Unreadable("its boot sector cannot be read");
    if (std::memcmp(boot + 3, "EXFAT   ", 8) != 0)
        return Outcome(UsedBlocksOutcome::NotThisKind, kKind);
    for (int i = 11; i < 64; ++i)
        if (boot[i] != 0)
            return Unreadable("its boot sector is not one this reader knows");
    if (boot[510] != 0x55 || boot[511] != 0xAA)
        return Unreadable("its boot sector has no signature");

    const uint64_t volumeLength = Le64(boot + 72);
    const uint64_t fatOffset = Le32(boot + 80);
    const uint64_t fatLength = Le32(boot + 84);
    const uint64_t heapOffset = Le32(boot + 88);
    const uint32_t clusterCount = Le32(boot + 92);
    const uint32_t rootCluster = Le32(boot + 96);
    const uint16_t volumeFlags = Le16(boot + 106);
    const unsigned sectorShift = boot[108];
    const unsigned clusterShift = boot[109];
    const unsigned fatCount = boot[110];
    if (sectorShift < 9 || sectorShift > 12 || clusterShift > 25 - sectorShift)
        return Unreadable("its boot sector gives an impossible sector or cluster size");
    const uint64_t sectorBytes = uint64_t{1} << sectorShift;

    // The checksum sector repeats the checksum of the 11 sectors before it.
    std::vector<uint8_t> region(static_cast<size_t>(12 * sectorBytes));
    if (volumeSize < 24 * sectorBytes)
        return Unreadable("its volume is too small for its boot regions");
    if (!read(0, region.data(), region.size()))
        return Unreadable("its boot region cannot be read");
    const uint32_t checksum = BootChecksum(region.data(), static_cast<size_t>(11 * sectorBytes));
    for (size_t at = static_cast<size_t>(11 * sectorBytes); at < region.size(); at += 4)
        if (Le32(region.data() + at) != checksum)
            return Unreadable("its boot checksum does not match");

    if (volumeLength > volumeSize >> sectorShift)
        return Unreadable("the file system is larger than its volume");
    if (fatCount != 1 && fatCount != 2)
        return Unreadable("its boot sector gives an impossible number of FATs");
    if (fatOffset < 24 || fatLength == 0 || heapOffset < fatOffset + fatLength * fatCount || heapOffset > volumeLength)
        return Unreadable("its FATs and cluster heap overlap or lie outside it");
    if (clusterCount == 0 || clusterCount > 0xFFFFFFF5u || clusterCount > (volumeLength - heapOffset) >> clusterShift)
        return Unreadable("its cluster heap does not fit in it");
    if ((uint64_t{clusterCount} + 2) * 4 > fatLength * sectorBytes)
        return Unreadable("its FAT is too small for its clusters");
    if (rootCluster < 2 || rootCluster > uint64_t{clusterCount} + 1)
        return Unreadable("its root folder lies outside its clusters");
    const unsigned activeFat = volumeFlags & 0x1;
    if (activeFat >= fatCount)
        return Unreadable("its active FAT is not among its FATs");
    if (volumeFlags & 0x2)
        return Outcome(UsedBlocksOutcome::Dirty, kKind, "it was not unmounted cleanly");
    if (volumeFlags & 0x4)
        return Outcome(UsedBlocksOutcome::Dirty, kKind, "it recorded a media failure");

    const uint64_t clusterBytes = sectorBytes << clusterShift;
    const uint64_t heap = heapOffset * sectorBytes;
    auto clusterAt = [&](uint32_t cluster) { return heap + uint64_t{cluster - 2} * clusterBytes; };
    Volume volume(read, (fatOffset + activeFat * fatLength) * sectorBytes, clusterCount);

    // The root folder, read cluster by cluster until its end mark or the
    // bitmap's entry. A folder is at most 256 MiB, and a chain that comes
    // back to one of its clusters never ends.
    const uint64_t kMaxFolder = uint64_t{256} << 20;
    const uint64_t entryPiece = std::min<uint64_t>(clusterBytes, 64 * 1024);
    std::vector<uint8_t> entries(static_cast<size_t>(entryPiece));
    std::vector<ClusterRun> rootRuns;
    std::set<uint32_t> visited;
    bool found = false, ended = false;
    uint32_t bitmapCluster = 0;
    uint64_t bitmapLength = 0;
    uint32_t cluster = rootCluster;
    uint64_t rootClusters = 0;
    for (;;) {
        if (++rootClusters > clusterCount || rootClusters * clusterBytes > kMaxFolder)
            return Unreadable("its root folder's cluster chain does not end");
        if (!visited.insert(cluster).second)
            return Unreadable("its root folder's cluster chain loops");
        if (!rootRuns.empty() && rootRuns.back().first + rootRuns.back().count == cluster)
            ++rootRuns.back().count;
        else
            rootRuns.push_back({cluster, 1});
        for (uint64_t at = 0; at < clusterBytes && !found && !ended; at += entryPiece) {
            if (!read(clusterAt(cluster) + at, entries.data(), entries.size()))
                return Unreadable("its root folder cannot be read");
            for (size_t e = 0; e + 32 <= entries.size(); e += 32) {
                const uint8_t* entry = entries.data() + e;
                if (entry[0] == 0x00) {
                    ended = true;
                    break;
                }
                // An allocation bitmap; with two FATs, the one of the active FAT.
                if (entry[0] == 0x81 && (entry[1] & 0x1) == activeFat) {
                    bitmapCluster = Le32(entry + 20);
                    bitmapLength = Le64(entry + 24);
                    found = true;
                    break;
                }
            }
        }
        if (found || ended)
            break;
        uint32_t next;
        if (!volume.Next(cluster, next))
            return Unreadable("its FAT cannot be read");
        if (next == kEndOfChain)
            break;
        if (next < 2 || next > uint64_t{clusterCount} + 1)
            return Unreadable("its root folder's cluster chain is broken");
        cluster = next;
    }
    if (!found)
        return Unreadable("its root folder has no allocation bitmap");

    const uint64_t bitmapBytes = (uint64_t{clusterCount} + 7) / 8;
    if (bitmapLength < bitmapBytes)
        return Unreadable("its allocation bitmap is shorter than its cluster heap");
    std::vector<ClusterRun> bitmapRuns;
    if (!volume.Chain(bitmapCluster, (bitmapBytes + clusterBytes - 1) / clusterBytes, bitmapRuns))
        return Unreadable("its allocation bitmap's cluster chain is broken");

    UsedBlocks result = Outcome(UsedBlocksOutcome::Read, kKind);
    auto addClusters = [&](uint64_t first, uint64_t count) {
        AddExtent(result.used, heap + first * clusterBytes, count * clusterBytes);
    };
    BitmapRuns runs(clusterCount, addClusters);
    uint64_t left = bitmapBytes;
    for (const ClusterRun& run : bitmapRuns) {
        uint64_t length = std::min(left, uint64_t{run.count} * clusterBytes);
        if (!ReadInPieces(read, clusterAt(run.first), length, [&](const uint8_t* bytes, size_t count) {
                runs.Feed(bytes, count);
                return true;
            }))
            return Unreadable("its allocation bitmap cannot be read");
        left -= length;
    }
    runs.Finish();

    AddExtent(result.used, 0, 24 * sectorBytes);  // main and backup boot regions
    AddExtent(result.used, fatOffset * sectorBytes, fatLength * fatCount * sectorBytes);
    // The bitmap marks its own clusters and the root folder's; kept here too
    // should it not.
    for (const ClusterRun& run : rootRuns)
        addClusters(run.first - 2, run.count);
    for (const ClusterRun& run : bitmapRuns)
        addClusters(run.first - 2, run.count);
    return result;
}

}  // namespace tarnwick
