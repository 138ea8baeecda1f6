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
#include "image/ImageHeader.h"
#include "image/ImageSource.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

namespace {

constexpr size_t ChunkBytes = 1 << 20;

// The image's data read forwards, range after range: a raw file at explicit
// offsets, a compressed one decoded from its start, the bytes between the
// ranges decoded and passed over.
class ImageData {
public:
    ImageData(DriveRecord& drive, std::atomic<uint64_t>& counter) : drive_(drive), counter_(counter) {}
    ~ImageData() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool Open(std::string& reason) {
        const int fd = OpenImageFile(drive_.imagePath);
        if (fd < 0) return Reason(reason, std::strerror(errno));
        uint8_t first[ImageHeaderSize] = {};
        const platform::IoResult io = platform::ReadAt(fd, first, sizeof first, 0);
        Compression kind = io.Ok() ? DetectCompression(first, static_cast<size_t>(io.bytes)) : Compression::None;
        // A zip of several files is written as it stands.
        if (kind == Compression::Zip && ReadZipDirectory(drive_.imagePath).files != 1) kind = Compression::None;
        if (kind == Compression::None) {
            fd_ = fd;
            base_ = drive_.imageHasHeader ? ImageHeaderSize : 0;
            return true;
        }
        decoder_ = OpenImageDecoder(fd, kind, reason);
        if (!decoder_) return false;
        // The header inside a compressed image comes first in its stream.
        return !drive_.imageHasHeader || Skip(ImageHeaderSize, reason);
    }

    // `length` data bytes at `offset` (no earlier than the last read's end)
    // into `out`. False with `reason` when the image ends before them or
    // cannot be read.
    bool Read(uint64_t offset, uint8_t* out, size_t length, std::string& reason) {
        if (!decoder_) {
            const platform::IoResult io = platform::ReadAt(fd_, out, length, base_ + offset);
            if (!io.Ok()) return Reason(reason, std::strerror(io.error));
            if (io.bytes < length) return Reason(reason, "the image ends before the map's range does");
            counter_ = counter_.load() + length;
            return true;
        }
        if (offset > position_ && !Skip(offset - position_, reason)) return false;
        return Decode(out, length, reason);
    }

private:
    static bool Reason(std::string& reason, const std::string& text) {
        reason = text;
        return false;
    }

    bool Decode(uint8_t* out, size_t length, std::string& reason) {
        size_t done = 0;
        while (done < length) {
            const DecodeResult got = decoder_->Read(out + done, length - done);
            done += got.bytes;
            position_ += got.bytes;
            counter_ = counter_.load() + got.bytes;
            if (!got.error.empty()) return Reason(reason, got.error);
            if (done < length && (got.end || got.bytes == 0))
                return Reason(reason, "the image ends before the map's range does");
        }
        return true;
    }

    bool Skip(uint64_t bytes, std::string& reason) {
        if (!skip_) skip_ = std::make_unique<uint8_t[]>(ChunkBytes);
        while (bytes > 0) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(bytes, ChunkBytes));
            if (!Decode(skip_.get(), piece, reason)) return false;
            bytes -= piece;
        }
        return true;
    }

    DriveRecord& drive_;
    std::atomic<uint64_t>& counter_;
    int fd_ = -1;
    uint64_t base_ = 0;
    std::unique_ptr<ImageDecoder> decoder_;
    uint64_t position_ = 0;  // data bytes decoded so far
    std::unique_ptr<uint8_t[]> skip_;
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
        if (list.size() + item.size() > MessageCapacity / 2) return list + ", ...";
        list += item;
    }
    return list;
}

void NoMemory(DriveRecord& drive) {
    LogSystemError(errno ? errno : ENOMEM, drive.devicePath);
    LogWrite(LogNormal, "Error: Insufficient memory - failed to allocate block size of %d.", static_cast<int>(ChunkBytes));
    drive.SetStatus(DriveStatus::Failed, "Memory Allocate Error.");
}

}  // namespace

int VerifyBlockMapAgainstImage(DriveRecord& drive, const BlockMap& map, const std::string& mapPath) {
    uint32_t alignment = platform::LogicalSectorSize(drive.driveHandle);
    if (alignment < 512 || (alignment & (alignment - 1)) != 0) alignment = 512;
    platform::PageBuffer driveBuffer(ChunkBytes + 2 * static_cast<size_t>(alignment));
    platform::PageBuffer imageBuffer(ChunkBytes);
    if (!driveBuffer || !imageBuffer) {
        NoMemory(drive);
        return 0;
    }
    // Past the page cache, as every verification reads a drive.
    const int flags = ::fcntl(drive.driveHandle, F_GETFL);
    const bool setDirect =
        flags >= 0 && !(flags & O_DIRECT) && ::fcntl(drive.driveHandle, F_SETFL, flags | O_DIRECT) == 0;
    struct RestoreFlags {
        int fd, flags;
        bool set;
        ~RestoreFlags() {
            if (set) ::fcntl(fd, F_SETFL, flags);
        }
    } restore{drive.driveHandle, flags, setDirect};

    drive.driveBytes = 0;
    drive.imageBytes = 0;
    drive.verifyStartTime = CounterNow();
    const std::string against = Format(MessageCapacity, "Block map check of Drive %s (Disk %u) against image %s (%s carries no range checksums)",
                                       ShownName(drive), drive.diskNumber, Printable(drive.imagePath).c_str(),
                                       Printable(mapPath).c_str());
    ImageData image(drive, drive.imageBytes);
    std::string reason;
    if (!image.Open(reason)) {
        LogWrite(LogDebug, "Reading %s again: %s.", Printable(drive.imagePath).c_str(), reason.c_str());
        LogWrite(LogNormal, "Error: Failed to open image file %s for read access.", drive.imagePath.c_str());
        drive.SetStatus(DriveStatus::Failed, "Failed to open image file.");
        return 0;
    }

    uint8_t* const onDrive = static_cast<uint8_t*>(driveBuffer.Data());
    uint8_t* const inImage = static_cast<uint8_t*>(imageBuffer.Data());
    size_t compared = 0;
    for (const BlockRange& range : map.ranges) {
        const uint64_t start = map.RangeStart(range);
        const uint64_t length = map.RangeLength(range);
        ++compared;
        for (uint64_t done = 0; done < length;) {
            if (runState.load() == RunState::Aborting) {
                AbortedByUser(drive, "User abort.");
                return 0;
            }
            const uint64_t position = start + done;
            const uint64_t from = position - position % alignment;
            const size_t lead = static_cast<size_t>(position - from);
            const size_t want = static_cast<size_t>(std::min<uint64_t>(ChunkBytes, length - done));
            const size_t span = (lead + want + alignment - 1) / alignment * alignment;
            platform::IoResult io;
            do io = platform::ReadAt(drive.driveHandle, onDrive, span, from);
            while (io.error == EINTR);
            if (!io.Ok() || io.bytes < lead + want) {
                LogSystemError(io.Ok() ? ENODATA : io.error, drive.devicePath);
                LogWrite(LogNormal, "Error: Failed to read from %s (Disk %u) at offset %lld (0x%08x).", ShownName(drive),
                         drive.diskNumber, static_cast<long long>(position), static_cast<unsigned>(position));
                drive.SetStatus(DriveStatus::Failed, "Read error.");
                return 0;
            }
            drive.driveBytes = drive.driveBytes.load() + want;
            if (!image.Read(position, inImage, want, reason)) {
                LogWrite(LogDebug, "Reading %s again at offset %llu: %s.", Printable(drive.imagePath).c_str(),
                         static_cast<unsigned long long>(position), reason.c_str());
                LogWrite(LogNormal, "Error: Failed to read from image file %s.", drive.imagePath.c_str());
                drive.SetStatus(DriveStatus::Failed, "Image read error.");
                return 0;
            }
            if (std::memcmp(onDrive + lead, inImage, want) != 0) {
                size_t at = 0;
                while (onDrive[lead + at] == inImage[at]) ++at;
                LogText(LogNormal,
                        Format(MessageCapacity,
                               "%s: %zu of %zu ranges compared (blocks %s).\r\n   First range that differs: blocks %s "
                               "(bytes %llu to %llu), first at byte %llu [NOT MATCHED]",
                               against.c_str(), compared, map.ranges.size(), RangeList(map, compared).c_str(),
                               BlocksText(range).c_str(), static_cast<unsigned long long>(start),
                               static_cast<unsigned long long>(start + length - 1),
                               static_cast<unsigned long long>(position + at)));
                return 0;
            }
            done += want;
        }
    }
    LogText(LogNormal, Format(MessageCapacity, "%s: %zu of %zu ranges compared (blocks %s), %llu bytes read. [MATCHED]",
                              against.c_str(), compared, map.ranges.size(), RangeList(map, compared).c_str(),
                              static_cast<unsigned long long>(drive.driveBytes.load())));
    return 1;
}

}  // namespace tarnwick
