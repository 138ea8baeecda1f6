// NTFS from its boot sector, its MFT and $Bitmap.
//
// Everything on an NTFS volume, its own metadata included, lives in
// clusters that $Bitmap (MFT record 6) marks; only the boot sector's backup
// at the volume's end may lie past the last whole cluster. The MFT is found
// at the boot sector's MFT cluster; its record 0 ($MFT) maps the rest of it.
// Each MFT record carries an update sequence: the last two bytes of every
// 512-byte block were swapped out for a check value when it was written and
// are put back before it is read. An attribute spread over more than one
// record (through an attribute list, as a badly fragmented file's) is read
// only as far as its first record maps it: the first records of the MFT
// always are, and a $Bitmap that is not makes the volume unreadable here.
#include <cstring>
#include <limits>

#include "filesystems/OnDisk.h"
#include "filesystems/UsedBlocks.h"

namespace tarnwick {

namespace {

using namespace ondisk;

const char kKind[] = "ntfs";

constexpr uint32_t kAttrVolumeInformation = 0x70;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

constexpr uint64_t kRecordMirror = 1;
constexpr uint64_t kRecordLogFile = 2;
constexpr uint64_t kRecordVolume = 3;
constexpr uint64_t kRecordBitmap = 6;

UsedBlocks Unreadable(const char* reason) { return Outcome(UsedBlocksOutcome::Unreadable, kKind, reason); }

// Clusters [vcn, vcn + length) of an attribute at [lcn, lcn + length) of
// the volume; a sparse run (no clusters) has no lcn.
struct Run {
    uint64_t vcn = 0;
    uint64_t lcn = 0;
    uint64_t length = 0;
    bool sparse = false;
};

// The attribute of a record found by type (unnamed only).
struct Attribute {
    bool resident = false;
    // resident: its value
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    // non-resident
    uint16_t flags = 0;
    uint64_t dataSize = 0;
    uint64_t initializedSize = 0;
    std::vector<Run> runs;
};

class Ntfs {
public:
    Ntfs(const VolumeRead& read, uint64_t clusterBytes, uint64_t clusters, uint64_t recordBytes)
        : read_(read), clusterBytes_(clusterBytes), clusters_(clusters), recordBytes_(recordBytes)
    {
    }

    // Puts back the update sequence of a record read whole. False when it
    // does not hold or the header is out of bounds.
    bool Fixups(std::vector<uint8_t>& record) const
    {
        const size_t size = record.size();
        if (size < 512 || size % 512 != 0 || std::memcmp(record.data(), "FILE", 4) != 0)
            return false;
        const size_t offset = Le16(record.data() + 4);
        const size_t count = Le16(record.data() + 6);
        if (count != size / 512 + 1 || offset < 8 || offset % 2 != 0 || offset + count * 2 > 510)
            return false;
        const uint8_t* check = record.data() + offset;
        for (size_t i = 1; i < count; ++i) {
            uint8_t* tail = record.data() + i * 512 - 2;
            if (tail[0] != check[0] || tail[1] != check[1])
                return false;  // a torn write
            tail[0] = check[i * 2];
            tail[1] = check[i * 2 + 1];
        }
        return true;
    }

    // Finds the unnamed attribute `type` of a fixed-up record in use. Sets
    // `error` when the record is not sound, clears it otherwise; returns
    // false also when it has no such attribute.
    bool Find(const std::vector<uint8_t>& record, uint64_t number, uint32_t type, Attribute& out,
              const char*& error) const
    {
        error = nullptr;
        const uint8_t* r = record.data();
        const size_t size = record.size();
        if (!(Le16(r + 22) & 0x0001)) {
            error = "its MFT holds a system file not in use";
            return false;
        }
        // Records written since the format gained the field name themselves.
        if (Le16(r + 4) >= 48 && Le32(r + 44) != number) {
            error = "its MFT holds a record out of place";
            return false;
        }
        const size_t inUse = Le32(r + 24);
        size_t at = Le16(r + 20);
        if (inUse > size || at < 24 || at % 8 != 0 || at >= inUse) {
            error = "its MFT holds a damaged record";
            return false;
        }
        while (at + 8 <= inUse) {
            const uint8_t* a = r + at;
            const uint32_t attrType = Le32(a);
            if (attrType == kAttrEnd)
                return false;
            const uint32_t length = Le32(a + 4);
            if (length < 24 || length % 8 != 0 || length > inUse - at) {
                error = "its MFT holds a damaged record";
                return false;
            }
            const bool nonResident = a[8] != 0;
            const unsigned nameLength = a[9];
            if (attrType == type && nameLength == 0)
                return Decode(a, length, nonResident, out, error);
            at += length;
        }
        error = "its MFT holds a damaged record";
        return false;
    }

    // Reads `length` bytes at `offset` of a non-resident attribute.
    bool ReadAttribute(const std::vector<Run>& runs, uint64_t offset, uint8_t* buffer, uint64_t length) const
    {
        while (length > 0) {
            const uint64_t vcn = offset / clusterBytes_;
            const Run* run = nullptr;
            for (const Run& r : runs)
                if (vcn >= r.vcn && vcn - r.vcn < r.length) {
                    run = &r;
                    break;
                }
            if (!run || run->sparse)
                return false;
            const uint64_t within = offset - run->vcn * clusterBytes_;
            const uint64_t n = std::min(length, run->length * clusterBytes_ - within);
            if (!read_(run->lcn * clusterBytes_ + within, buffer, static_cast<size_t>(n)))
                return false;
            buffer += n;
            offset += n;
            length -= n;
        }
        return true;
    }

    // Reads and fixes up MFT record `number` through the MFT's runs.
    bool Record(const std::vector<Run>& mft, uint64_t number, std::vector<uint8_t>& record) const
    {
        record.assign(static_cast<size_t>(recordBytes_), 0);
        return ReadAttribute(mft, number * recordBytes_, record.data(), recordBytes_) && Fixups(record);
    }

private:
    bool Decode(const uint8_t* a, uint32_t length, bool nonResident, Attribute& out, const char*& error) const
    {
        error = "its MFT holds a damaged attribute";
        if (!nonResident) {
            const uint32_t valueLength = Le32(a + 16);
            const uint32_t valueOffset = Le16(a + 20);
            if (valueOffset > length || valueLength > length - valueOffset)
                return false;
            out.resident = true;
            out.value = a + valueOffset;
            out.valueLength = valueLength;
            error = nullptr;
            return true;
        }
        if (length < 64)
            return false;
        out.resident = false;
        out.flags = Le16(a + 12);
        const uint64_t lowestVcn = Le64(a + 16);
        const uint64_t highestVcn = Le64(a + 24);
        const uint32_t runsOffset = Le16(a + 32);
        out.dataSize = Le64(a + 48);
        out.initializedSize = Le64(a + 56);
        if (runsOffset < 64 || runsOffset >= length || lowestVcn != 0 || highestVcn >= clusters_)
            return false;
        // Each run takes two bytes at least, so the record bounds their count.
        uint64_t vcn = lowestVcn;
        int64_t lcn = 0;
        size_t at = runsOffset;
        while (at < length && a[at] != 0) {
            const unsigned lengthBytes = a[at] & 0x0F;
            const unsigned offsetBytes = a[at] >> 4;
            if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || at + 1 + lengthBytes + offsetBytes > length)
                return false;
            uint64_t count = 0;
            for (unsigned i = 0; i < lengthBytes; ++i)
                count |= uint64_t{a[at + 1 + i]} << (8 * i);
            Run run;
            run.vcn = vcn;
            run.length = count;
            if (count == 0 || count > clusters_ || vcn > highestVcn || count - 1 > highestVcn - vcn) {
                error = "its run list lies outside the volume";
                return false;
            }
            if (offsetBytes == 0) {
                run.sparse = true;
            } else {
                uint64_t raw = 0;
                for (unsigned i = 0; i < offsetBytes; ++i)
                    raw |= uint64_t{a[at + 1 + lengthBytes + i]} << (8 * i);
                if (offsetBytes < 8 && (raw >> (8 * offsetBytes - 1)) & 1)
                    raw |= ~uint64_t{0} << (8 * offsetBytes);  // sign-extend
                int64_t delta = static_cast<int64_t>(raw);
                if (__builtin_add_overflow(lcn, delta, &lcn) || lcn < 0 ||
                    static_cast<uint64_t>(lcn) > clusters_ - count) {
                    error = "its run list lies outside the volume";
                    return false;
                }
                run.lcn = static_cast<uint64_t>(lcn);
            }
            out.runs.push_back(run);
            vcn += count;
            at += 1 + lengthBytes + offsetBytes;
        }
        if (at >= length)
            return false;
        error = nullptr;
        return true;
    }

    const VolumeRead& read_;
    uint64_t clusterBytes_;
    uint64_t clusters_;
    uint64_t recordBytes_;
};

}  // namespace

UsedBlocks ReadNtfsUsedBlocks(const VolumeRead& read, uint64_t volumeSize)
{
    if (volumeSize < 512)
        return Outcome(UsedBlocksOutcome::NotThisKind, kKind);
    uint8_t boot[512];
    if (!read(0, boot, sizeof boot))
        return Unreadable("its boot sector cannot be read");
    if (std::memcmp(boot + 3, "NTFS    ", 8) != 0)
        return Outcome(UsedBlocksOutcome::NotThisKind, kKind);
    if (boot[510] != 0x55 || boot[511] != 0xAA)
        return Unreadable("its boot sector has no signature");

    const uint64_t sectorBytes = Le16(boot + 11);
    if (sectorBytes < 512 || sectorBytes > 4096 || !IsPowerOfTwo(sectorBytes))
        return Unreadable("its boot sector gives an impossible sector size");
    // Sectors per cluster: a count up to 128, above it a negative power of two.
    const uint8_t perCluster = boot[13];
    uint64_t clusterBytes;
    if (perCluster <= 0x80) {
        if (!IsPowerOfTwo(perCluster))
            return Unreadable("its boot sector gives an impossible cluster size");
        clusterBytes = sectorBytes * perCluster;
    } else {
        const unsigned shift = 256 - perCluster;
        if (shift > 12)
            return Unreadable("its boot sector gives an impossible cluster size");
        clusterBytes = sectorBytes << shift;
    }
    if (clusterBytes > (uint64_t{2} << 20))
        return Unreadable("its boot sector gives an impossible cluster size");

    const uint64_t totalSectors = Le64(boot + 40);
    const uint64_t mftCluster = Le64(boot + 48);
    const uint64_t mirrorCluster = Le64(boot + 56);
    const int8_t perRecord = static_cast<int8_t>(boot[64]);
    if (totalSectors > volumeSize / sectorBytes)
        return Unreadable("the file system is larger than its volume");
    const uint64_t clusters = totalSectors * sectorBytes / clusterBytes;
    if (clusters == 0)
        return Unreadable("it has no clusters");
    uint64_t recordBytes;
    if (perRecord > 0)
        recordBytes = clusterBytes * static_cast<uint64_t>(perRecord);
    else if (perRecord < 0 && perRecord >= -31)
        recordBytes = uint64_t{1} << -perRecord;
    else
        return Unreadable("its boot sector gives an impossible MFT record size");
    if (recordBytes < 512 || recordBytes > 65536 || recordBytes % 512 != 0)
        return Unreadable("its boot sector gives an impossible MFT record size");
    if (mftCluster >= clusters || mirrorCluster >= clusters)
        return Unreadable("its MFT lies outside the volume");
    if (recordBytes > (clusters - mftCluster) * clusterBytes)
        return Unreadable("its MFT lies outside the volume");

    Ntfs ntfs(read, clusterBytes, clusters, recordBytes);
    const char* error = nullptr;

    // Record 0, $MFT, read where the boot sector says; its data maps the rest.
    std::vector<uint8_t> record(static_cast<size_t>(recordBytes));
    if (!read(mftCluster * clusterBytes, record.data(), record.size()))
        return Unreadable("its MFT cannot be read");
    if (!ntfs.Fixups(record))
        return Unreadable("its MFT's first record is damaged");
    Attribute mft;
    if (!ntfs.Find(record, 0, kAttrData, mft, error))
        return Unreadable(error ? error : "its MFT has no data");
    if (mft.resident || mft.runs.empty() || mft.runs[0].sparse || mft.runs[0].lcn != mftCluster)
        return Unreadable("its MFT does not map itself");
    if (mft.dataSize < (kRecordBitmap + 1) * recordBytes)
        return Unreadable("its MFT is too short");

    // $Volume: whether it was left dirty.
    if (!ntfs.Record(mft.runs, kRecordVolume, record))
        return Unreadable("its $Volume record cannot be read");
    Attribute info;
    if (!ntfs.Find(record, kRecordVolume, kAttrVolumeInformation, info, error))
        return Unreadable(error ? error : "its $Volume record has no volume information");
    if (!info.resident || info.valueLength < 12)
        return Unreadable("its volume information is damaged");
    if (Le16(info.value + 10) & 0x0001)
        return Outcome(UsedBlocksOutcome::Dirty, kKind, "it is marked dirty");

    // The MFT's mirror and the log file, kept whatever $Bitmap says.
    Attribute mirror, logFile;
    if (!ntfs.Record(mft.runs, kRecordMirror, record))
        return Unreadable("its $MFTMirr record cannot be read");
    if (!ntfs.Find(record, kRecordMirror, kAttrData, mirror, error) || mirror.resident)
        return Unreadable(error ? error : "its $MFTMirr record has no data");
    if (!ntfs.Record(mft.runs, kRecordLogFile, record))
        return Unreadable("its $LogFile record cannot be read");
    if (!ntfs.Find(record, kRecordLogFile, kAttrData, logFile, error) || logFile.resident)
        return Unreadable(error ? error : "its $LogFile record has no data");

    // $Bitmap: one bit per cluster.
    if (!ntfs.Record(mft.runs, kRecordBitmap, record))
        return Unreadable("its $Bitmap record cannot be read");
    Attribute bitmap;
    if (!ntfs.Find(record, kRecordBitmap, kAttrData, bitmap, error))
        return Unreadable(error ? error : "its $Bitmap record has no data");
    const uint64_t bitmapBytes = (clusters + 7) / 8;

    UsedBlocks result = Outcome(UsedBlocksOutcome::Read, kKind);
    BitmapRuns runs(clusters, [&](uint64_t first, uint64_t count) {
        AddExtent(result.used, first * clusterBytes, count * clusterBytes);
    });
    if (bitmap.resident) {
        if (bitmap.valueLength < bitmapBytes)
            return Unreadable("its $Bitmap is shorter than its clusters");
        runs.Feed(bitmap.value, static_cast<size_t>(bitmapBytes));
    } else {
        if (bitmap.flags & 0xC001)  // compressed, encrypted or sparse
            return Unreadable("its $Bitmap is stored in a way this reader does not read");
        if (bitmap.dataSize < bitmapBytes || bitmap.initializedSize < bitmapBytes)
            return Unreadable("its $Bitmap is shorter than its clusters");
        std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(bitmapBytes, kPiece)));
        for (uint64_t at = 0; at < bitmapBytes; at += piece.size()) {
            const uint64_t n = std::min<uint64_t>(piece.size(), bitmapBytes - at);
            if (!ntfs.ReadAttribute(bitmap.runs, at, piece.data(), n))
                return Unreadable("its $Bitmap cannot be read");
            runs.Feed(piece.data(), static_cast<size_t>(n));
        }
    }
    runs.Finish();

    // The MFT, its mirror, the log file and $Bitmap itself: $Bitmap marks
    // them, and they are kept should it not.
    for (const Attribute* attribute : {&mft, &mirror, &logFile, &bitmap})
        for (const Run& run : attribute->runs)
            if (!run.sparse)
                AddExtent(result.used, run.lcn * clusterBytes, run.length * clusterBytes);

    // The boot sector and its backup: at the sector past the file system's
    // last one, which is the volume's last sector as formatted; the last
    // sector of a volume grown since then is kept too.
    AddExtent(result.used, 0, sectorBytes);
    const uint64_t backup = totalSectors * sectorBytes;
    if (backup <= volumeSize - sectorBytes)
        AddExtent(result.used, backup, sectorBytes);
    AddExtent(result.used, volumeSize / sectorBytes * sectorBytes - sectorBytes, sectorBytes);
    return result;
}

}  // namespace tarnwick
