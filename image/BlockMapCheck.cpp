/*
 * Compares what was written to a drive with the image file, one mapped range after another.
 * VerifyBlockMapAgainstImage opens an ImageData on the record's image and gives it to a
 * DriveComparison, which gets the image's bytes through the ImageBlocks interface. ImageData
 * serves them from a raw file by offset, or from a decoder that can only move forwards, so the
 * ranges have to be taken in ascending order. The first range that differs or cannot be compared
 * ends the run; the log gets the report, and the return value says whether everything matched.
 */
#include "image/BlockMapCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "image/BlockMap.h"
#include "image/CompressedImage.h"
#include "image/DriveCompare.h"
#include "image/ImageHeader.h"
#include "image/ImageSource.h"
#include "image/Verification.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"
#include "platform/linux/Descriptor.h"

namespace tarnwick {

namespace {

// The image's data read forwards, range after range: a raw file at explicit
// offsets, a compressed one decoded from its start, the bytes between the
// ranges decoded and passed over.
class ImageData final : public ImageBlocks {
public:
    // Keeps a reference, so the record must outlive this object. Nothing is opened yet: Open must
    // succeed before the first Read.
    explicit ImageData(const DriveRecord& drive) : drive_(drive) {}

    bool Open(std::string& reason) {
        // Taken before the file is opened, so running out of memory here leaves no descriptor to
        // close.
        buffer_ = std::make_unique<platform::PageBuffer>(VerifyBlockSize);
        if (!*buffer_) return Reason(reason, std::strerror(ENOMEM));
        const int fd = OpenImageFile(drive_.imagePath);
        if (fd < 0) return Reason(reason, std::strerror(errno));
        uint8_t first[ImageHeaderSize] = {};
        const platform::IoResult io = platform::ReadAt(fd, first, sizeof first, 0);
        // Only the bytes really read are judged. If this read fails the image is treated as raw,
        // and a lasting fault then shows in Read with its own errno.
        Compression kind = io.Ok() ? DetectCompression(first, static_cast<size_t>(io.bytes)) : Compression::None;
        // A zip of several files is written as it stands.
        if (kind == Compression::Zip && ReadZipDirectory(drive_.imagePath).files != 1) kind = Compression::None;
        if (kind == Compression::None) {
            fd_.Reset(fd);
            // Data offset 0 of a raw image lies just behind the header; ReadAt gets this added to
            // each offset.
            base_ = drive_.imageHasHeader ? ImageHeaderSize : 0;
            return true;
        }
        decoder_ = OpenImageDecoder(fd, kind, reason);
        if (!decoder_) return false;
        // The header inside a compressed image comes first in its stream.
        return !drive_.imageHasHeader || Skip(ImageHeaderSize, reason);
    }

    // `length` goes in as the bytes wanted and comes out as the bytes delivered, which may be
    // fewer. `data` points into the one shared buffer, so the next Read overwrites it.
    bool Read(uint64_t offset, uint32_t& length, const uint8_t*& data, int& error) override {
        uint8_t* out = static_cast<uint8_t*>(buffer_->Data());
        data = out;
        // The buffer holds VerifyBlockSize bytes; a caller that wants more has to call again.
        length = std::min<uint32_t>(length, VerifyBlockSize);
        std::string reason;
        if (!decoder_) {
            const platform::IoResult io = platform::ReadAt(fd_.Get(), out, length, base_ + offset);
            if (!io.Ok()) {
                error = io.error;
                return false;
            }
            // Shorter than asked where the file ends, which is not an error here; the caller has
            // to look at the length.
            length = static_cast<uint32_t>(io.bytes);
            return true;
        }
        if (offset > position_ && !Skip(offset - position_, reason)) return Failed(offset, reason, error);
        size_t done = 0;
        if (!Decode(out, length, done, reason)) return Failed(offset, reason, error);
        length = static_cast<uint32_t>(done);
        return true;
    }

    // A decoded byte has no position of its own in the compressed file, so its offset in the data
    // is given instead.
    uint64_t FileOffset(uint64_t offset) const override { return decoder_ ? offset : base_ + offset; }

private:
    static bool Reason(std::string& reason, const std::string& text) {
        reason = text;
        return false;
    }

    // A decoder's failure: its words at level 2, an I/O error to the caller.
    bool Failed(uint64_t offset, const std::string& reason, int& error) const {
        LogWrite(LogDebug, "Reading %s again at offset %llu: %s.", Printable(drive_.imagePath).c_str(),
                 static_cast<unsigned long long>(offset), reason.c_str());
        error = EIO;
        return false;
    }

    // Up to `length` bytes; fewer (`done`) only where the image ends.
    bool Decode(uint8_t* out, size_t length, size_t& done, std::string& reason) {
        done = 0;
        while (done < length) {
            const DecodeResult got = decoder_->Read(out + done, length - done);
            // Counted before the error is looked at, because a decoder may hand over bytes
            // together with an error.
            done += got.bytes;
            position_ += got.bytes;
            if (!got.error.empty()) return Reason(reason, got.error);
            // A result of 0 bytes ends the loop even without `end`, or it would spin without
            // progress.
            if (got.end || got.bytes == 0) break;
        }
        return true;
    }

    bool Skip(uint64_t bytes, std::string& reason) {
        // Made at the first skip, so a raw image, which is read by offset, never needs it.
        if (!skip_) skip_ = std::make_unique<uint8_t[]>(VerifyBlockSize);
        while (bytes > 0) {
            // Decoded bytes can only be passed over by decoding them somewhere: two and a half
            // VerifyBlockSize take three pieces, the last one half full.
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(bytes, VerifyBlockSize));
            size_t done = 0;
            if (!Decode(skip_.get(), piece, done, reason)) return false;
            // Decode reports the image's end as success with fewer bytes. Inside a skip that is a
            // failure, since the bytes wanted lie beyond it.
            if (done < piece) return Reason(reason, "the image ends before the map's range does");
            bytes -= piece;
        }
        return true;
    }

    const DriveRecord& drive_;
    platform::UniqueFd fd_;
    uint64_t base_ = 0;
    // Null for a raw image; Read and FileOffset choose their way by this.
    std::unique_ptr<ImageDecoder> decoder_;
    uint64_t position_ = 0;  // data bytes decoded so far
    std::unique_ptr<uint8_t[]> skip_;
    std::unique_ptr<platform::PageBuffer> buffer_;
};

std::string BlocksText(const BlockRange& range) {
    return range.first == range.last ? std::to_string(range.first)
                                     : std::to_string(range.first) + "-" + std::to_string(range.last);
}

// The ranges compared, as "0-3, 256-1023", cut short with ", ..." to fit a line.
std::string RangeList(const BlockMap& map, size_t count) {
    std::string list;
    for (size_t i = 0; i < count; ++i) {
        const std::string item = (i ? ", " : "") + BlocksText(map.ranges[i]);
        // Tested before the item is added, so the list stays within half the message and leaves
        // the other half for the words around it.
        if (list.size() + item.size() > MessageCapacity / 2) return list + ", ...";
        list += item;
    }
    return list;
}

}  // namespace

int VerifyBlockMapAgainstImage(DriveRecord& drive, const BlockMap& map, const std::string& mapPath) {
    // Both counters restart, so the byte count in the final report covers this pass alone.
    drive.driveBytes = 0;
    drive.imageBytes = 0;
    drive.verifyStartTime = CounterNow();
    // Made once, as the matched and the unmatched report both open with it.
    const std::string against = Format(MessageCapacity, "Block map check of Drive %s (Disk %u) against image %s (%s carries no range checksums)",
                                       ShownName(drive), drive.diskNumber, Printable(drive.imagePath).c_str(),
                                       Printable(mapPath).c_str());
    ImageData image(drive);
    std::string reason;
    if (!image.Open(reason)) {
        // The precise reason goes to the debug level only; the normal log and the drive's status
        // get the general wording.
        LogWrite(LogDebug, "Reading %s again: %s.", Printable(drive.imagePath).c_str(), reason.c_str());
        LogWrite(LogNormal, "Error: Failed to open image file %s for read access.", drive.imagePath.c_str());
        drive.SetStatus(DriveStatus::Failed, "Failed to open image file.");
        return 0;
    }
    // Declared before the comparison that is given them, `image` and `spans` are destroyed after
    // it.
    const MapSpans spans(map);
    DriveComparison comparison(drive, image, spans);
    for (size_t index = 0; index < map.ranges.size(); ++index) {
        const CompareOutcome outcome = comparison.Compare(index);
        // Comes before the look at Differs: a failed or aborted comparison says nothing about
        // whether the bytes match, so it gets no NOT MATCHED report.
        if (ComparisonFailed(drive, outcome)) return 0;
        if (outcome.kind == CompareOutcome::Differs) {
            const BlockRange& range = map.ranges[index];
            const uint64_t start = map.RangeStart(range);
            // The range that differs counts as compared, hence index + 1. The last byte is
            // inclusive, hence the - 1: blocks 2-3 of 4096 bytes, when whole, run from byte 8192
            // to 16383. A mismatch is told by this report and the 0 returned; no status is set
            // here.
            LogText(LogNormal,
                    Format(MessageCapacity,
                           "%s: %zu of %zu ranges compared (blocks %s).\r\n   First range that differs: blocks %s "
                           "(bytes %llu to %llu), first at byte %llu [NOT MATCHED]",
                           against.c_str(), index + 1, map.ranges.size(), RangeList(map, index + 1).c_str(),
                           BlocksText(range).c_str(), static_cast<unsigned long long>(start),
                           static_cast<unsigned long long>(start + map.RangeLength(range) - 1),
                           static_cast<unsigned long long>(outcome.offset)));
            return 0;
        }
    }
    // Reached only when no range failed or differed, which includes a map without ranges: it
    // reports 0 of 0 and counts as matched.
    LogText(LogNormal, Format(MessageCapacity, "%s: %zu of %zu ranges compared (blocks %s), %llu bytes read. [MATCHED]",
                              against.c_str(), map.ranges.size(), map.ranges.size(),
                              RangeList(map, map.ranges.size()).c_str(),
                              static_cast<unsigned long long>(drive.driveBytes.load())));
    return 1;
}

}  // namespace tarnwick
