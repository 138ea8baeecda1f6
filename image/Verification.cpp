#include "image/Verification.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "image/BlockMap.h"
#include "image/DigestPipeline.h"
#include "image/DriveCompare.h"
#include "image/ImageHeader.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"
#include "platform/linux/DirectIo.h"

namespace tarnwick {

namespace {

// One side of a verification: a handle, where its data starts, the record's
// counter of its bytes and the digests of what was read.
struct Side {
    Side(int fd, bool isDrive, uint64_t base, std::atomic<uint64_t>& counter)
        : fd(fd), isDrive(isDrive), base(base), counter(counter), pipeline(BufferLength(fd)) {}
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    const int fd;
    const bool isDrive;
    const uint64_t base;  // file offset of data byte 0
    std::atomic<uint64_t>& counter;
    bool direct = false;     // the handle reads past the page cache
    uint32_t alignment = 1;  // of offsets and lengths when direct
    // The drive's handle made direct for the verification, given back to
    // the caller as it came.
    std::optional<platform::DirectIoScope> directDrive;
    DigestPipeline pipeline;
    std::string md5Text;
    std::string sha1Text;
    uint64_t byteSum = 0;

    // Room for a block and the partial sectors before and after it.
    static size_t BufferLength(int fd) {
        return VerifyBlockSize + 2 * static_cast<size_t>(platform::DirectReadAlignment(fd));
    }

    // The drive is always read past the page cache: a handle that came
    // without O_DIRECT gets it for the verification. An image file is read
    // as its handle was opened.
    void PrepareReads() {
        if (isDrive) {
            directDrive.emplace(fd, true);
            direct = directDrive->Direct();
        } else {
            const int flags = ::fcntl(fd, F_GETFL);
            direct = flags >= 0 && (flags & O_DIRECT) != 0;
        }
        alignment = direct ? platform::DirectReadAlignment(fd) : 1;
    }
};

// What one read of a side gave: the data bytes (inside the side's buffer)
// and the errno of a failed call.
struct Block {
    const uint8_t* data = nullptr;
    size_t length = 0;
    int error = 0;
};

// Reads up to `want` data bytes of `side` at its counter into its next
// buffer, with one read call. A direct read covers whole sectors: it starts
// at the sector holding the first byte and ends at the end of the sector
// holding the last, and only the data bytes asked for are counted.
Block ReadBlock(Side& side, size_t want) {
    uint8_t* buffer = side.pipeline.NextBuffer();
    if (want == 0) return {buffer, 0, 0};
    const platform::AlignedRead read =
        platform::ReadAligned(side.fd, buffer, side.alignment, side.base + side.counter.load(), want);
    return {buffer + read.lead, read.bytes, read.io.error};
}

void ReadFailed(DriveRecord& drive, const Side& side, int error) {
    LogSystemError(error, drive.devicePath);
    // Reads name their offset; the position of the failure is the offset
    // the failed read was for.
    const uint64_t position = side.base + side.counter.load();
    if (side.isDrive) {
        LogWrite(LogNormal, "Error: Failed to read from %s (Disk %u) at offset %lld (0x%08x).",
                 ShownName(drive), drive.diskNumber, static_cast<long long>(position),
                 static_cast<unsigned>(position));
    } else {
        LogWrite(LogNormal, "Error: Failed to read from image file %s at offset %lld (0x%08x).",
                 Printable(FileNamePart(drive.imagePath)).c_str(), static_cast<long long>(position),
                 static_cast<unsigned>(position));
    }
    drive.SetStatus(DriveStatus::Failed, "Read error.");
}

const char* Verdict(bool matched) { return matched ? "MATCHED" : "NOT MATCHED"; }

// Reads both sides to the end; false when a read failed or the run was
// aborted, with the record saying so.
bool ReadSides(DriveRecord& drive, Side& first, Side* second, bool debug) {
    if (runState.load() == RunState::Aborting) {
        AbortedByUser(drive, "User abort.");
        return false;
    }
    const uint64_t total = drive.imageSize;
    for (;;) {
        const uint64_t done = first.counter.load();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(VerifyBlockSize, total - done));

        const Block a = ReadBlock(first, want);
        // A read that gives nothing before the end would never get there.
        if (a.error != 0 || (a.length == 0 && want > 0)) {
            ReadFailed(drive, first, a.error != 0 ? a.error : ENODATA);
            return false;
        }
        first.counter.store(done + a.length);
        first.pipeline.Submit(a.data, a.length);

        if (second) {
            const Block b = ReadBlock(*second, want);
            if (b.error != 0) {
                ReadFailed(drive, *second, b.error);
                return false;
            }
            second->counter.store(second->counter.load() + b.length);
            if (a.length != b.length) {
                const size_t fromDrive = first.isDrive ? a.length : b.length;
                const size_t fromImage = first.isDrive ? b.length : a.length;
                LogWrite(LogDebug, "Amount of bytes read differ. Drive: %d Bytes Image: %d Bytes.",
                         static_cast<int>(fromDrive), static_cast<int>(fromImage));
            }
            second->pipeline.Submit(b.data, b.length);
            if (debug) {
                const size_t compared = std::min(a.length, b.length);
                if (std::memcmp(a.data, b.data, compared) != 0) {
                    size_t at = 0;
                    while (a.data[at] == b.data[at]) ++at;
                    const uint64_t offset = first.base + done + at;
                    LogWrite(LogDebug, "Error: Contents at offset %lld (0x%08x) are different.",
                             static_cast<long long>(offset), static_cast<unsigned>(offset));
                }
            }
        }

        if (first.counter.load() >= total) return true;
        if (runState.load() == RunState::Aborting) {
            AbortedByUser(drive, "User abort.");
            return false;
        }
    }
}

// The old check of images made before MD5 and SHA-1: the byte sum decides.
int ByteSumCheck(const DriveRecord& drive, const ImageDigests& first, const ImageHeader& header) {
    LogWrite(LogNormal,
             "Image %s was created by a previous version of Tarnwick before MD5 & SHA1 checksum methods were "
             "added. Verification will use old (deprecated) checksum check on Drive %s (Disk %u).",
             Printable(drive.imagePath).c_str(), ShownName(drive), drive.diskNumber);
    const bool matched = first.byteSum == header.byteSum;
    LogText(LogNormal,
            Format(MessageCapacity,
                   "Computed checksums on Drive %s (Disk %u):\r\n   MD5 (Drive): %s\r\n   SHA1 (Drive): %s\r\n   "
                   "Deprecated Checksum Value: Drive - %llu, Image - %llu [%s]",
                   ShownName(drive), drive.diskNumber, first.md5Text.c_str(), first.sha1Text.c_str(),
                   static_cast<unsigned long long>(first.byteSum), static_cast<unsigned long long>(header.byteSum),
                   Verdict(matched)));
    return matched ? 1 : 0;
}

// MD5 and SHA-1 of the first side against the reference texts and, where
// the second side was read as a further witness, against it too.
int DigestCheck(const DriveRecord& drive, const ImageDigests& first, const ImageDigests* second, bool create,
                const ImageHeader& header) {
    std::string md5Reference;
    std::string sha1Reference;
    const char* extraName = nullptr;  // the second side's name in the extra lines
    if (create || drive.imageHasHeader) {
        md5Reference = header.md5Text;
        sha1Reference = header.sha1Text;
        if (second) extraName = create ? "Reverify Image" : "Actual Image";
    } else {
        md5Reference = second->md5Text;
        sha1Reference = second->sha1Text;
    }

    bool matched = first.md5Text == md5Reference && first.sha1Text == sha1Reference;
    std::string md5Extra;
    std::string sha1Extra;
    if (extraName) {
        const bool md5Same = first.md5Text == second->md5Text;
        const bool sha1Same = first.sha1Text == second->sha1Text;
        matched = matched && md5Same && sha1Same;
        md5Extra = Format(ShortTextCapacity, "   MD5 (%s): %s [%s]\r\n", extraName, second->md5Text.c_str(),
                          Verdict(md5Same));
        sha1Extra =
            Format(ShortTextCapacity, "   SHA1 (%s): %s [%s]", extraName, second->sha1Text.c_str(), Verdict(sha1Same));
    }
    // A header's texts come from the file: shown so that they cannot break
    // the report's lines, compared as they stand.
    LogText(LogNormal,
            Format(MessageCapacity,
                   "Computed checksums on Drive %s (Disk %u):\r\n   MD5 (Drive): %s\r\n   MD5 (Image): %s [%s]\r\n%s\r\n"
                   "   SHA1 (Drive): %s\r\n   SHA1 (Image): %s [%s]\r\n%s",
                   ShownName(drive), drive.diskNumber, first.md5Text.c_str(),
                   Printable(md5Reference).c_str(), Verdict(first.md5Text == md5Reference), md5Extra.c_str(),
                   first.sha1Text.c_str(), Printable(sha1Reference).c_str(),
                   Verdict(first.sha1Text == sha1Reference), sha1Extra.c_str()));
    return matched ? 1 : 0;
}

// `restart`: the verification's time starts now (not when this is the
// second read of a comparison that found a difference).
int Verify(DriveRecord& drive, std::string& md5Out, std::string& sha1Out, const ImageDigests* given,
           bool restart = true) {
    const bool create = currentAction.load() == ActionType::Create;
    const bool debug = debugMode != 0;
    const bool needSecond = debug || (!create && !drive.imageHasHeader);
    const bool readSecond = needSecond && !given;
    const uint64_t imageBase = drive.imageHasHeader ? ImageHeaderSize : 0;

    std::optional<Side> driveSide;
    std::optional<Side> imageSide;
    // The first side is always read; the second only when needed.
    if (create) {
        imageSide.emplace(drive.imageHandle, false, imageBase, drive.imageBytes);
        if (readSecond) driveSide.emplace(drive.driveHandle, true, 0, drive.driveBytes);
    } else {
        driveSide.emplace(drive.driveHandle, true, 0, drive.driveBytes);
        if (readSecond) imageSide.emplace(drive.imageHandle, false, imageBase, drive.imageBytes);
    }
    Side& first = create ? *imageSide : *driveSide;
    Side* second = readSecond ? (create ? &*driveSide : &*imageSide) : nullptr;

    const int allocationError = !first.pipeline.Ok()                ? first.pipeline.AllocationError()
                                : second && !second->pipeline.Ok() ? second->pipeline.AllocationError()
                                                                    : 0;
    if (allocationError != 0) {
        LogSystemError(allocationError, drive.devicePath);
        LogWrite(LogNormal, "Error: Insufficient memory - failed to allocate block size of %d.",
                 static_cast<int>(VerifyBlockSize));
        drive.SetStatus(DriveStatus::Failed, "Memory Allocate Error.");
        return 0;
    }

    first.PrepareReads();
    if (second) second->PrepareReads();
    drive.imageBytes = 0;
    drive.driveBytes = 0;
    if (restart) drive.verifyStartTime = CounterNow();

    if (!ReadSides(drive, first, second, debug)) return 0;

    first.pipeline.Finish(first.md5Text, first.sha1Text, first.byteSum);
    if (second) second->pipeline.Finish(second->md5Text, second->sha1Text, second->byteSum);
    md5Out = first.md5Text;
    sha1Out = first.sha1Text;

    const ImageHeader header = DecodeImageHeader(drive.imageHeader);
    const ImageDigests firstRead{first.md5Text, first.sha1Text, first.byteSum};
    if (!create && drive.imageHasHeader && IsByteSumImage(drive.imageHeader))
        return ByteSumCheck(drive, firstRead, header);
    ImageDigests read;
    if (second) read = {second->md5Text, second->sha1Text, second->byteSum};
    const ImageDigests* witness = second ? &read : needSecond ? given : nullptr;
    return DigestCheck(drive, firstRead, witness, create, header);
}

}  // namespace

int VerifyImage(DriveRecord& drive, std::string* md5Text, std::string* sha1Text) {
    std::string md5;
    std::string sha1;
    const int result = Verify(drive, md5, sha1, nullptr);
    if (md5Text) *md5Text = md5;
    if (sha1Text) *sha1Text = sha1;
    return result;
}

int VerifyDriveAgainst(DriveRecord& drive, const ImageDigests& image, std::string* md5Text, std::string* sha1Text) {
    std::string md5;
    std::string sha1;
    const int result = Verify(drive, md5, sha1, &image);
    if (md5Text) *md5Text = md5;
    if (sha1Text) *sha1Text = sha1;
    return result;
}

void ImageReadFailed(DriveRecord& drive, int error, uint64_t fileOffset) {
    LogSystemError(error, drive.devicePath);
    LogWrite(LogNormal, "Error: Failed to read from image file %s at offset %lld (0x%08x).",
             Printable(FileNamePart(drive.imagePath)).c_str(), static_cast<long long>(fileOffset),
             static_cast<unsigned>(fileOffset));
    drive.SetStatus(DriveStatus::Failed, "Read error.");
}

void VerifyOutOfMemory(DriveRecord& drive, int error) {
    LogSystemError(error, drive.devicePath);
    LogWrite(LogNormal, "Error: Insufficient memory - failed to allocate block size of %d.",
             static_cast<int>(VerifyBlockSize));
    drive.SetStatus(DriveStatus::Failed, "Memory Allocate Error.");
}

namespace {

void DriveReadFailed(DriveRecord& drive, int error, uint64_t offset) {
    LogSystemError(error, drive.devicePath);
    LogWrite(LogNormal, "Error: Failed to read from %s (Disk %u) at offset %lld (0x%08x).", ShownName(drive),
             drive.diskNumber, static_cast<long long>(offset), static_cast<unsigned>(offset));
    drive.SetStatus(DriveStatus::Failed, "Read error.");
}

}  // namespace

bool ComparisonFailed(DriveRecord& drive, const CompareOutcome& outcome) {
    switch (outcome.kind) {
        case CompareOutcome::Equal:
        case CompareOutcome::Differs: return false;
        case CompareOutcome::DriveReadFailed: DriveReadFailed(drive, outcome.error, outcome.offset); break;
        case CompareOutcome::ImageReadFailed: ImageReadFailed(drive, outcome.error, outcome.offset); break;
        case CompareOutcome::ImageGone: ImageReadFailed(drive, ENODATA, outcome.offset); break;
        case CompareOutcome::Aborted: AbortedByUser(drive, "User abort."); break;
        case CompareOutcome::NoMemory: VerifyOutOfMemory(drive, outcome.error); break;
    }
    return true;
}

namespace {

void ContentsDiffer(uint64_t offset) {
    LogWrite(LogNormal, "Error: Contents at offset %lld (0x%08x) are different.", static_cast<long long>(offset),
             static_cast<unsigned>(offset));
}

// The whole image as one span.
class WholeSpan final : public CompareSpans {
public:
    explicit WholeSpan(uint64_t size) : size_(size) {}
    size_t Count() const override { return 1; }
    CompareSpan At(size_t) const override { return {0, size_}; }

private:
    uint64_t size_;
};


}  // namespace

int VerifyDriveByComparison(DriveRecord& drive, ImageBlocks& image, RunImageChecks& checks, std::string* md5Text,
                            std::string* sha1Text) {
    if (md5Text) md5Text->clear();
    if (sha1Text) sha1Text->clear();
    const bool debug = debugMode != 0;
    drive.imageBytes = 0;
    drive.driveBytes = 0;
    drive.verifyStartTime = CounterNow();
    CompareOutcome outcome;
    {
        const WholeSpan spans(drive.imageSize);
        DriveComparison comparison(drive, image, spans);
        outcome = comparison.Compare(0);
    }
    if (outcome.kind == CompareOutcome::ImageGone) return -1;
    if (ComparisonFailed(drive, outcome)) return 0;

    ImageDigests digests;
    if (outcome.kind == CompareOutcome::Differs) {
        ContentsDiffer(outcome.offset);
        // The drive's own digests, for the report's drive side. The image's
        // stand beside them where the report shows them (a raw image, or a
        // header's further witness in debug mode).
        if ((!drive.imageHasHeader || debug) && !checks.WholeImage(drive, digests)) return 0;
        std::string md5;
        std::string sha1;
        Verify(drive, md5, sha1, &digests, false);
        if (md5Text) *md5Text = md5;
        if (sha1Text) *sha1Text = sha1;
        return 0;
    }

    // Every byte equal: the drive's digests are the image's.
    if (!checks.WholeImage(drive, digests)) return 0;
    if (md5Text) *md5Text = digests.md5Text;
    if (sha1Text) *sha1Text = digests.sha1Text;
    const ImageHeader header = DecodeImageHeader(drive.imageHeader);
    if (drive.imageHasHeader && IsByteSumImage(drive.imageHeader)) return ByteSumCheck(drive, digests, header);
    const ImageDigests* witness = !drive.imageHasHeader || debug ? &digests : nullptr;
    return DigestCheck(drive, digests, witness, false, header);
}

namespace {

std::string BlocksText(const BlockRange& range) {
    return range.first == range.last ? Format(ShortTextCapacity, "%llu", static_cast<unsigned long long>(range.first))
                                     : Format(ShortTextCapacity, "%llu-%llu", static_cast<unsigned long long>(range.first),
                                              static_cast<unsigned long long>(range.last));
}

// The ranges checked, as "0-3, 256-1023", cut short with ", ..." to fit a line.
std::string RangeList(const BlockMap& map, size_t count) {
    std::string list;
    for (size_t i = 0; i < count; ++i) {
        std::string item = i ? ", " : "";
        item += BlocksText(map.ranges[i]);
        if (list.size() + item.size() > MessageCapacity / 2) return list + ", ...";
        list += item;
    }
    return list;
}

// The report of a map's check that ends at range `checked` - 1, whose
// checksum on the drive is `read`.
void MapRangeDiffers(const DriveRecord& drive, const BlockMap& map, const std::string& mapPath, size_t checked,
                     const std::string& read) {
    const BlockRange& range = map.ranges[checked - 1];
    const uint64_t start = map.RangeStart(range);
    const uint64_t length = map.RangeLength(range);
    LogText(LogNormal,
            Format(MessageCapacity,
                   "Block map check of Drive %s (Disk %u) against %s: %zu of %zu ranges checked (blocks %s)."
                   "\r\n   First range that differs: blocks %s (bytes %llu to %llu)\r\n   %s (Drive): %s\r\n"
                   "   %s (Map): %s [%s]",
                   ShownName(drive), drive.diskNumber, Printable(mapPath).c_str(), checked, map.ranges.size(),
                   RangeList(map, checked).c_str(), BlocksText(range).c_str(), static_cast<unsigned long long>(start),
                   static_cast<unsigned long long>(start + length - 1), map.checksumType == "sha1" ? "SHA1" : "SHA256",
                   read.c_str(), map.checksumType == "sha1" ? "SHA1" : "SHA256", range.checksum.c_str(),
                   Verdict(read == range.checksum)));
}

// The report of a map's check where every range matched.
void MapMatched(const DriveRecord& drive, const BlockMap& map, const std::string& mapPath) {
    LogText(LogNormal, Format(MessageCapacity,
                              "Block map check of Drive %s (Disk %u) against %s: %zu of %zu ranges checked (blocks %s), "
                              "%llu bytes read. [%s]",
                              ShownName(drive), drive.diskNumber, Printable(mapPath).c_str(), map.ranges.size(),
                              map.ranges.size(), RangeList(map, map.ranges.size()).c_str(),
                              static_cast<unsigned long long>(drive.driveBytes.load()), Verdict(true)));
}

// The checksum of `range` as the drive holds it, read in pieces of at most
// VerifyBlockSize into `data` (room for a piece and its alignment) at
// aligned offsets, past the page cache (the caller's handle is direct);
// each piece is counted in driveBytes when `count`. False, logged and set in
// the record, on a failed read, or an abort of the run when `abortable`.
bool ReadRangeChecksum(DriveRecord& drive, uint8_t* data, uint32_t alignment, const BlockMap& map,
                       const BlockRange& range, bool abortable, bool count, std::string& checksum) {
    RangeDigest digest(map.checksumType);
    const uint64_t start = map.RangeStart(range);
    const uint64_t length = map.RangeLength(range);
    for (uint64_t done = 0; done < length;) {
        if (abortable && runState.load() == RunState::Aborting) {
            AbortedByUser(drive, "User abort.");
            return false;
        }
        const uint64_t position = start + done;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(VerifyBlockSize, length - done));
        const platform::AlignedRead read = platform::ReadAligned(drive.driveHandle, data, alignment, position, want);
        if (!read.io.Ok() || read.bytes < want) {
            DriveReadFailed(drive, read.io.Ok() ? ENODATA : read.io.error, position);
            return false;
        }
        digest.Update(data + read.lead, want);
        done += want;
        if (count) drive.driveBytes = drive.driveBytes.load() + want;
    }
    checksum = digest.Final();
    return true;
}

// The checksum of `range` as the drive holds it, after a comparison found
// it different.
bool DriveRangeChecksum(DriveRecord& drive, const BlockMap& map, const BlockRange& range, std::string& checksum) {
    const uint32_t alignment = platform::DirectReadAlignment(drive.driveHandle);
    platform::PageBuffer buffer(VerifyBlockSize + 2 * static_cast<size_t>(alignment));
    if (!buffer) {
        VerifyOutOfMemory(drive, errno ? errno : ENOMEM);
        return false;
    }
    return ReadRangeChecksum(drive, static_cast<uint8_t*>(buffer.Data()), alignment, map, range, false, false, checksum);
}

}  // namespace

int VerifyBlockMap(DriveRecord& drive, const BlockMap& map, const std::string& mapPath) {
    const uint32_t alignment = platform::DirectReadAlignment(drive.driveHandle);
    platform::PageBuffer buffer(VerifyBlockSize + 2 * static_cast<size_t>(alignment));
    if (!buffer) {
        LogSystemError(errno, drive.devicePath);
        LogWrite(LogNormal, "Error: Insufficient memory - failed to allocate block size of %d.",
                 static_cast<int>(VerifyBlockSize));
        drive.SetStatus(DriveStatus::Failed, "Memory Allocate Error.");
        return 0;
    }
    // Past the page cache, as every verification reads a drive.
    const platform::DirectIoScope direct(drive.driveHandle, true);

    drive.driveBytes = 0;
    drive.verifyStartTime = CounterNow();
    uint8_t* const data = static_cast<uint8_t*>(buffer.Data());
    size_t checked = 0;
    for (const BlockRange& range : map.ranges) {
        std::string read;
        if (!ReadRangeChecksum(drive, data, alignment, map, range, true, true, read)) return 0;
        ++checked;
        if (read != range.checksum) {
            MapRangeDiffers(drive, map, mapPath, checked, read);
            return 0;
        }
    }
    MapMatched(drive, map, mapPath);
    return 1;
}

int VerifyBlockMapByComparison(DriveRecord& drive, ImageBlocks& image, const BlockMap& map, const std::string& mapPath,
                               RunImageChecks& checks) {
    drive.imageBytes = 0;
    drive.driveBytes = 0;
    drive.verifyStartTime = CounterNow();
    const MapSpans spans(map);
    DriveComparison comparison(drive, image, spans);
    for (size_t index = 0; index < map.ranges.size(); ++index) {
        const CompareOutcome outcome = comparison.Compare(index);
        if (outcome.kind == CompareOutcome::ImageGone) return -1;
        if (ComparisonFailed(drive, outcome)) return 0;
        std::string held;  // the range's checksum as the drive holds it
        if (outcome.kind == CompareOutcome::Differs) {
            ContentsDiffer(outcome.offset);
            // Read while the comparison holds the handle direct. Bytes
            // unlike the image's fail the drive, whatever their checksum.
            if (!DriveRangeChecksum(drive, map, map.ranges[index], held)) return 0;
            MapRangeDiffers(drive, map, mapPath, index + 1, held);
            return 0;
        }
        // The drive holds the image's bytes, and so the image's checksum.
        if (!checks.MapRange(drive, index, held)) return 0;
        if (held != map.ranges[index].checksum) {
            MapRangeDiffers(drive, map, mapPath, index + 1, held);
            return 0;
        }
    }
    MapMatched(drive, map, mapPath);
    return 1;
}

}  // namespace tarnwick
