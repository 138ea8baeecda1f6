#include "jobs/write/WriteJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "jobs/create/BlockMap.h"
#include "jobs/create/Verification.h"
#include "jobs/write/BlockTransfer.h"
#include "jobs/write/CapacityCheck.h"
#include "jobs/write/DecodedImage.h"
#include "jobs/write/DriveOpening.h"
#include "jobs/write/ImageSource.h"
#include "jobs/write/PartitionExtension.h"
#include "jobs/write/VolumeTakeover.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

namespace {

constexpr auto WaitPause = std::chrono::milliseconds(500);
constexpr uint64_t HeaderBytes = 512;

void SystemErrorLine(int error, const std::string& subject) {
    LogText(LogDebug, FormatSystemError(error, subject.c_str()));
}

const char* Name(const DriveRecord& drive) { return drive.displayName.c_str(); }

// Waits for the run, woken by every change of RunState. False when the
// worker must leave without touching anything; the record says why.
bool WaitForRun(DriveRecord& drive) {
    for (;;) {
        const RunState state = runState.load();
        if (state == RunState::Running) return true;
        if (state == RunState::Aborting) {
            LogWrite(LogNormal, "Write to %s (Disk %u) aborted by user.", Name(drive), drive.diskNumber);
            drive.SetStatus(DriveStatus::Aborted, "User aborted.");
            return false;
        }
        if (state == RunState::StartFailed) {
            LogWrite(LogDebug, "Write to %s (Disk %u): the run was not started.", Name(drive), drive.diskNumber);
            drive.SetStatus(DriveStatus::Failed, "Run not started.");
            return false;
        }
        WaitForRunEvent(WaitPause, [] { return runState.load() != RunState::Idle; });
    }
}

void AbortedInTheLoop(DriveRecord& drive) {
    LogWrite(LogNormal, "Drive %s (Disk %u):\\ aborted by user.", Name(drive), drive.diskNumber);
    drive.SetStatus(DriveStatus::Aborted, "User abort");
}

// The drive ends before the image does (the user let it go on although it
// is too small): it is written to its end and no further.
void WrotePastEnd(DriveRecord& drive) {
    LogWrite(LogNormal, "Warning: Wrote past the end of the drive %s (Disk %u).", Name(drive), drive.diskNumber);
    drive.SetStatus(DriveStatus::Failed, "Wrote past end of drive.");
}

// A failed block write: a drive that has gone says so.
void WriteFailed(DriveRecord& drive, int error) {
    drive.SetStatus(DriveStatus::Failed,
                    platform::DeviceVanished(drive.driveHandle, error) ? "Device no longer exists." : "Write error.");
}

// The block loop, from the drive's second MiB to the image's end. True when
// every byte of the image past its first block is on the drive.
bool CopyBlocks(DriveRecord& drive, void* buffer) {
    for (;;) {
        if (runState.load() == RunState::Aborting) {
            AbortedInTheLoop(drive);
            return false;
        }
        const uint64_t imageDone = drive.imageBytes.load();
        if (imageDone >= drive.imageSize) return true;
        const uint64_t driveDone = drive.driveBytes.load();
        // A drive the user let go on although it is smaller than the image
        // ends here, at its own end, without retrying writes past it.
        if (driveDone >= drive.diskSize) {
            WrotePastEnd(drive);
            return false;
        }
        uint32_t byteCount = static_cast<uint32_t>(
            std::min<uint64_t>({BlockSize, drive.imageSize - imageDone, drive.diskSize - driveDone}));
        uint32_t written = 0;
        const int result =
            TransferBlock(drive, buffer, byteCount, written, {CurrentImageOffset(drive), driveDone});
        const int error = errno;
        drive.imageBytes = imageDone + byteCount;
        drive.driveBytes = driveDone + written;
        // The pass that reaches the image's end counts only when its block
        // was read and written whole.
        if (result == TransferReadFailed) {
            drive.SetStatus(DriveStatus::Failed, "Read error.");
            return false;
        }
        if (result == TransferWriteFailed) {
            WriteFailed(drive, error);
            return false;
        }
    }
}

// The image's first block, or all of it when it is shorter, to the drive's
// first MiB: on every way out of the block loop, so that a drive never keeps
// the zeros that stood there while it was written.
bool CopyFirstBlock(DriveRecord& drive, void* buffer) {
    LogWrite(LogDebug, "Copying first block from image to %s (Disk %u)", Name(drive), drive.diskNumber);
    uint32_t byteCount = static_cast<uint32_t>(std::min<uint64_t>({BlockSize, drive.imageSize, drive.diskSize}));
    uint32_t written = 0;
    const int result =
        TransferBlock(drive, buffer, byteCount, written, {drive.imageHasHeader ? HeaderBytes : 0, 0});
    if (result == TransferOk) return true;
    if (result == TransferWriteFailed)
        WriteFailed(drive, errno);
    else
        drive.SetStatus(DriveStatus::Failed, "Write error.");
    return false;
}

// Everything written reaches the medium before the drive is called written;
// the drive's time ends there.
bool FlushDrive(DriveRecord& drive) {
    const bool flushed = ::fsync(drive.driveHandle) == 0;
    const int error = errno;
    drive.endTime = CounterNow();
    if (flushed) return true;
    SystemErrorLine(error, drive.devicePath);
    WriteFailed(drive, error);
    return false;
}

// A drive's hold on the decoded image of its run: its reader, left when the
// drive's write pass ends, however it ends.
struct DecodedSource {
    std::shared_ptr<DecodedImage> image;
    int reader = -1;
    bool left = false;
    void Leave() {
        if (!left) image->Leave(reader);
        left = true;
    }
    bool SizeStated() const { return image->StatedDataSize().has_value(); }
};

// The drive's end comes before the image's: as for a raw image when the
// user was asked and let it go on, else (the size was not known to ask
// about) the image does not fit.
void DriveTooSmall(DriveRecord& drive, const DecodedSource& source) {
    if (source.SizeStated()) {
        WrotePastEnd(drive);
        return;
    }
    LogWrite(LogNormal, "Error: Image %s does not fit on drive %s (Disk %u) (%llu bytes).", drive.imagePath.c_str(),
             Name(drive), drive.diskNumber, static_cast<unsigned long long>(drive.diskSize));
    drive.SetStatus(DriveStatus::Failed, "Image larger than drive.");
}

// The decoder met data it cannot decode (a corrupt or truncated file) in
// the block the reader waited for; the offset told is the decoder's own.
void DecodedImageCorrupt(DriveRecord& drive, const DecodedSource& source, uint64_t /*index*/) {
    LogWrite(LogNormal, "Error: Image data of %s corrupt at offset %lld (%s). Drive %s (Disk %u) not written whole.",
             drive.imagePath.c_str(), static_cast<long long>(source.image->FailureOffset()),
             source.image->Failure().c_str(), Name(drive), drive.diskNumber);
    drive.SetStatus(DriveStatus::Failed, "Image data corrupt.");
}

// The block loop of a decoded image: the ring's blocks from the second MiB
// to the image's end. The progress counts image bytes where the container
// states the size, else compressed bytes read, against the compressed
// file's size (imageSize until the end is reached).
bool CopyDecodedBlocks(DriveRecord& drive, DecodedSource& source) {
    for (uint64_t index = 1;; ++index) {
        if (runState.load() == RunState::Aborting) {
            AbortedInTheLoop(drive);
            return false;
        }
        DecodedImage::Block block;
        switch (source.image->Acquire(source.reader, index, block)) {
            case DecodedImage::Next::Ready: break;
            case DecodedImage::Next::End:
                if (!source.SizeStated()) drive.imageSize = source.image->DataBytes();
                drive.imageBytes = drive.imageSize.load();
                return true;
            case DecodedImage::Next::Corrupt:
                DecodedImageCorrupt(drive, source, index);
                return false;
            case DecodedImage::Next::Aborted:
                AbortedInTheLoop(drive);
                return false;
        }
        const uint64_t driveDone = drive.driveBytes.load();
        if (driveDone >= drive.diskSize) {
            DriveTooSmall(drive, source);
            return false;
        }
        const uint32_t byteCount = static_cast<uint32_t>(std::min<uint64_t>(block.length, drive.diskSize - driveDone));
        uint32_t written = 0;
        const int result = WriteBlockToDrive(drive, block.data, byteCount, written, driveDone);
        const int error = errno;
        source.image->Release(source.reader, index);
        drive.imageBytes = source.SizeStated() ? index * BlockSize + byteCount : block.compressedEnd;
        drive.driveBytes = driveDone + written;
        if (result != TransferOk) {
            WriteFailed(drive, error);
            return false;
        }
        if (byteCount < block.length) {
            DriveTooSmall(drive, source);
            return false;
        }
    }
}

// The first block of a decoded image, from the copy kept aside.
bool CopyDecodedFirstBlock(DriveRecord& drive, DecodedSource& source) {
    LogWrite(LogDebug, "Copying first block from image to %s (Disk %u)", Name(drive), drive.diskNumber);
    uint32_t length = 0;
    const uint8_t* first = source.image->FirstBlock(length);
    const uint32_t byteCount = static_cast<uint32_t>(std::min<uint64_t>(length, drive.diskSize));
    if (byteCount == 0) return true;
    uint32_t written = 0;
    if (WriteBlockToDrive(drive, first, byteCount, written, 0) == TransferOk) return true;
    WriteFailed(drive, errno);
    return false;
}

// What a run gives each of its drives besides the record: the block map
// when one is used, and whether the real capacity is checked first.
struct RunExtras {
    std::shared_ptr<const BlockMap> map;
    std::string mapPath;
    bool checkCapacity = false;
};

// A mapped span of image data that lies within one 1 MiB block of it (the
// unit of the decoded ring, and of the first block written last).
struct MappedPiece {
    uint64_t offset;  // in the image data, and on the drive
    uint32_t length;
};

bool InFirstBlock(const MappedPiece& piece) { return piece.offset < BlockSize; }

// The mapped pieces in image order, walked one at a time and never listed:
// a map may claim more pieces than memory could hold.
class MappedPieces {
public:
    explicit MappedPieces(const BlockMap& map) : map_(map) { Settle(); }
    bool AtEnd() const { return range_ == map_.ranges.size(); }
    const MappedPiece& Piece() const { return piece_; }
    void Next() {
        offset_ += piece_.length;
        Settle();
    }
    // On to the first piece past the first block (those of the first block
    // come first, the ranges being in order).
    void SkipFirstBlock() {
        while (!AtEnd() && InFirstBlock(piece_)) Next();
    }

private:
    // The piece at offset_, else the first one of a later range.
    void Settle() {
        for (; range_ < map_.ranges.size(); ++range_, entered_ = false) {
            const BlockRange& range = map_.ranges[range_];
            if (!entered_) {
                offset_ = map_.RangeStart(range);
                end_ = offset_ + map_.RangeLength(range);  // at most ImageSize
                entered_ = true;
            }
            if (offset_ < end_) {
                const uint64_t toBlockEnd = BlockSize - offset_ % BlockSize;
                piece_ = {offset_, static_cast<uint32_t>(std::min(end_ - offset_, toBlockEnd))};
                return;
            }
        }
    }

    const BlockMap& map_;
    size_t range_ = 0;
    bool entered_ = false;
    uint64_t offset_ = 0;
    uint64_t end_ = 0;
    MappedPiece piece_{0, 0};
};

// The image a map describes must fit the drive whole, whatever the image's
// kind: a compressed image's size is known only at its end, so the map's
// ImageSize is what is checked, before the drive is opened.
bool MapFitsDrive(DriveRecord& drive, const RunExtras& extras) {
    if (extras.map->imageSize <= drive.diskSize) return true;
    LogText(LogNormal, Format(MessageCapacity,
                              "Error: Block map %s refused: its ImageSize %llu is larger than drive %s (Disk %u) (%llu "
                              "bytes). Nothing was written to the drive.",
                              Printable(extras.mapPath).c_str(), static_cast<unsigned long long>(extras.map->imageSize),
                              Name(drive), drive.diskNumber, static_cast<unsigned long long>(drive.diskSize)));
    drive.SetStatus(DriveStatus::Failed, "Block map larger than drive.");
    return false;
}

// The part of a piece that lies on the drive; false (the record set) when
// none of it does.
bool PieceOnDrive(DriveRecord& drive, const MappedPiece& piece, uint32_t& length) {
    if (piece.offset >= drive.diskSize) {
        WrotePastEnd(drive);
        return false;
    }
    length = static_cast<uint32_t>(std::min<uint64_t>(piece.length, drive.diskSize - piece.offset));
    return true;
}

// Writes one piece from `data` (page-aligned, its own copy of the bytes)
// and counts it; false with the record set.
bool WritePiece(DriveRecord& drive, const uint8_t* data, const MappedPiece& piece, uint32_t length) {
    uint32_t written = 0;
    const int result = WriteBlockToDrive(drive, data, length, written, piece.offset);
    const int error = errno;
    drive.imageBytes = drive.imageBytes.load() + length;
    drive.driveBytes = drive.driveBytes.load() + written;
    if (result != TransferOk) {
        WriteFailed(drive, error);
        return false;
    }
    if (length < piece.length) {
        WrotePastEnd(drive);
        return false;
    }
    return true;
}

// The mapped pieces of the first block get zeros before anything else is
// written, as the whole first block does without a map; the bytes of the
// drive that the map leaves alone stay as they are.
bool ZeroMappedStart(DriveRecord& drive, const BlockMap& map, void* zeros) {
    std::memset(zeros, 0, BlockSize);
    for (MappedPieces pieces(map); !pieces.AtEnd() && InFirstBlock(pieces.Piece()); pieces.Next()) {
        const MappedPiece& piece = pieces.Piece();
        if (piece.offset >= drive.diskSize) break;
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(piece.length, drive.diskSize - piece.offset));
        uint32_t written = 0;
        if (WriteBlockToDrive(drive, zeros, length, written, piece.offset) != TransferOk) {
            LogWrite(LogNormal, "Error: Could not write first block to drive %s (Disk %u).", Name(drive),
                     drive.diskNumber);
            WriteFailed(drive, errno);
            return false;
        }
    }
    return true;
}

// The mapped pieces of an image read from its file: those past the first
// block in order, or (`firstBlock`) those of the first block, which go last.
bool CopyMappedPieces(DriveRecord& drive, void* buffer, const BlockMap& map, bool firstBlock) {
    const uint64_t base = drive.imageHasHeader ? HeaderBytes : 0;
    if (firstBlock)
        LogWrite(LogDebug, "Copying first block from image to %s (Disk %u)", Name(drive), drive.diskNumber);
    MappedPieces pieces(map);
    if (!firstBlock) pieces.SkipFirstBlock();
    for (; !pieces.AtEnd(); pieces.Next()) {
        const MappedPiece& piece = pieces.Piece();
        if (firstBlock && !InFirstBlock(piece)) break;
        if (!firstBlock && runState.load() == RunState::Aborting) {
            AbortedInTheLoop(drive);
            return false;
        }
        uint32_t length = 0;
        if (!PieceOnDrive(drive, piece, length)) return false;
        uint32_t byteCount = length;
        uint32_t written = 0;
        const int result = TransferBlock(drive, buffer, byteCount, written, {base + piece.offset, piece.offset});
        const int error = errno;
        drive.imageBytes = drive.imageBytes.load() + byteCount;
        drive.driveBytes = drive.driveBytes.load() + written;
        if (result == TransferReadFailed || (result == TransferOk && byteCount < length)) {
            drive.SetStatus(DriveStatus::Failed, "Read error.");
            return false;
        }
        if (result == TransferWriteFailed) {
            WriteFailed(drive, error);
            return false;
        }
        if (length < piece.length) {
            WrotePastEnd(drive);
            return false;
        }
    }
    return true;
}

// A piece of a decoded block: written from the ring where it is aligned
// for a direct write, else from the worker's own buffer.
bool WriteDecodedPiece(DriveRecord& drive, const uint8_t* block, uint64_t blockStart, const MappedPiece& piece,
                       void* buffer) {
    uint32_t length = 0;
    if (!PieceOnDrive(drive, piece, length)) return false;
    const uint8_t* data = block + (piece.offset - blockStart);
    if (reinterpret_cast<uintptr_t>(data) % 4096 != 0) {
        std::memcpy(buffer, data, length);
        data = static_cast<const uint8_t*>(buffer);
    }
    return WritePiece(drive, data, piece, length);
}

// The mapped pieces of a decoded image past its first block, read from the
// ring in order. Where the container states the size, the ring is left after
// the last piece; else it is read to its end, which must be the map's
// ImageSize.
bool CopyDecodedPieces(DriveRecord& drive, DecodedSource& source, const RunExtras& extras, void* buffer) {
    MappedPieces pieces(*extras.map);
    pieces.SkipFirstBlock();
    for (uint64_t index = 1;; ++index) {
        if (source.SizeStated() && pieces.AtEnd()) return true;
        if (runState.load() == RunState::Aborting) {
            AbortedInTheLoop(drive);
            return false;
        }
        DecodedImage::Block block;
        switch (source.image->Acquire(source.reader, index, block)) {
            case DecodedImage::Next::Ready: break;
            case DecodedImage::Next::End:
                if (source.image->DataBytes() != extras.map->imageSize) {
                    LogWrite(LogNormal, "Error: Image %s holds %llu bytes, not the %llu bytes of its block map %s.",
                             drive.imagePath.c_str(), static_cast<unsigned long long>(source.image->DataBytes()),
                             static_cast<unsigned long long>(extras.map->imageSize), Printable(extras.mapPath).c_str());
                    drive.SetStatus(DriveStatus::Failed, "Image size differs from its block map.");
                    return false;
                }
                return true;
            case DecodedImage::Next::Corrupt:
                DecodedImageCorrupt(drive, source, index);
                return false;
            case DecodedImage::Next::Aborted:
                AbortedInTheLoop(drive);
                return false;
        }
        const uint64_t blockStart = index * BlockSize;
        bool ok = true;
        for (; ok && !pieces.AtEnd() && pieces.Piece().offset < blockStart + block.length; pieces.Next())
            ok = WriteDecodedPiece(drive, block.data, blockStart, pieces.Piece(), buffer);
        source.image->Release(source.reader, index);
        if (!ok) return false;
    }
}

bool CopyDecodedFirstPieces(DriveRecord& drive, DecodedSource& source, const BlockMap& map, void* buffer) {
    LogWrite(LogDebug, "Copying first block from image to %s (Disk %u)", Name(drive), drive.diskNumber);
    uint32_t length = 0;
    const uint8_t* first = source.image->FirstBlock(length);
    for (MappedPieces pieces(map); !pieces.AtEnd() && InFirstBlock(pieces.Piece()); pieces.Next()) {
        const MappedPiece& piece = pieces.Piece();
        if (piece.offset + piece.length > length) {
            drive.SetStatus(DriveStatus::Failed, "Image data corrupt.");
            return false;
        }
        if (!WriteDecodedPiece(drive, first, 0, piece, buffer)) return false;
    }
    return true;
}

// The mapped ranges, in order, the first block's last. True when all of
// them are on the drive.
bool WriteMappedRanges(DriveRecord& drive, DecodedSource* source, const RunExtras& extras, void* buffer) {
    const BlockMap& map = *extras.map;
    if (!ZeroMappedStart(drive, map, buffer)) return false;
    drive.imageBytes = 0;
    drive.driveBytes = 0;
    LogWrite(LogNormal, "Writing image %s to %s (Disk %u)", drive.imagePath.c_str(), Name(drive), drive.diskNumber);
    drive.startTime = CounterNow();
    bool complete = false;
    if (source) {
        complete = CopyDecodedPieces(drive, *source, extras, buffer);
        source->Leave();
        if (!CopyDecodedFirstPieces(drive, *source, map, buffer)) complete = false;
    } else {
        complete = CopyMappedPieces(drive, buffer, map, false);
        if (!CopyMappedPieces(drive, buffer, map, true)) complete = false;
    }
    return complete;
}

// Steps from the image's opening to the end of the first-block copy. True
// when the whole image is on the drive. `source` is the decoded image of a
// compressed file, null for an image read from its file.
bool WriteDrive(DriveRecord& drive, DecodedSource* source, const RunExtras& extras) {
    if (extras.map && !MapFitsDrive(drive, extras)) return false;
    switch (OpenDriveForJob(drive)) {
        case DriveOpen::Opened: break;
        case DriveOpen::Refused: return false;
        case DriveOpen::Failed:
            SystemErrorLine(errno, drive.devicePath);
            LogWrite(LogNormal, "Error: Failed to open %s (%s) for write access.", Name(drive), drive.devicePath.c_str());
            drive.SetStatus(DriveStatus::Failed, "Failed to open drive.");
            return false;
    }

    const int takeover = LockAndDismountVolumes(drive);
    if (takeover == TakeoverAborted) {
        AbortedInTheLoop(drive);
        return false;
    }
    if (takeover != TakeoverDone) {
        drive.SetStatus(DriveStatus::Failed, "Failed to Lock & Dismount Volume.");
        return false;
    }
    if (extras.checkCapacity && CheckRealCapacity(drive) != CapacityGenuine) return false;

    platform::PageBuffer buffer(BlockSize);
    if (!buffer) {
        SystemErrorLine(errno, drive.devicePath);
        LogWrite(LogNormal, "Error: Insufficient memory - failed to allocate block size of %d.", static_cast<int>(BlockSize));
        drive.SetStatus(DriveStatus::Failed, "Memory Allocate Error.");
        return false;
    }
    if (extras.map) {
        const bool complete = WriteMappedRanges(drive, source, extras, buffer.Data());
        return FlushDrive(drive) && complete;
    }

    // The zero block: until the image's first block is written last, the
    // drive shows no partition table, so nothing mounts a half-written drive.
    std::memset(buffer.Data(), 0, BlockSize);
    const size_t zeroLength = static_cast<size_t>(std::min<uint64_t>(BlockSize, drive.diskSize));
    platform::IoResult zero = platform::WriteAt(drive.driveHandle, buffer.Data(), zeroLength, 0);
    if (!zero.Ok() || zero.bytes != zeroLength) {
        SystemErrorLine(zero.Ok() ? EIO : zero.error, drive.devicePath);
        LogWrite(LogNormal, "Error: Could not write first block to drive %s (Disk %u).", Name(drive), drive.diskNumber);
        if (!zero.Ok() && platform::DeviceVanished(drive.driveHandle, zero.error))
            drive.SetStatus(DriveStatus::Failed, "Device no longer exists.");
        else
            drive.SetStatus(DriveStatus::Failed, "Write Error.");
        return false;
    }

    drive.imageBytes = source && !source->SizeStated() ? 0 : std::min<uint64_t>(BlockSize, drive.imageSize);
    drive.driveBytes = BlockSize;
    LogWrite(LogNormal, "Writing image %s to %s (Disk %u)", drive.imagePath.c_str(), Name(drive), drive.diskNumber);
    drive.startTime = CounterNow();

    bool complete = false;
    if (source) {
        complete = CopyDecodedBlocks(drive, *source);
        source->Leave();
        if (!CopyDecodedFirstBlock(drive, *source)) complete = false;
    } else {
        complete = CopyBlocks(drive, buffer.Data());
        if (!CopyFirstBlock(drive, buffer.Data())) complete = false;
    }
    if (!FlushDrive(drive)) complete = false;
    return complete;
}

bool VerifyWrittenDrive(DriveRecord& drive, DecodedSource* source, const RunExtras& extras) {
    if (extras.map) return VerifyBlockMap(drive, *extras.map, extras.mapPath) != 0;
    if (!source) return VerifyImage(drive, &drive.verifiedMd5, &drive.verifiedSha1) != 0;
    ImageDigests digests;
    if (!source->image->Digests(digests.md5Text, digests.sha1Text, digests.byteSum)) {
        LogWrite(LogNormal, "Error: Insufficient memory - failed to allocate block size of %d.", static_cast<int>(BlockSize));
        drive.SetStatus(DriveStatus::Failed, "Memory Allocate Error.");
        return false;
    }
    return VerifyDriveAgainst(drive, digests, &drive.verifiedMd5, &drive.verifiedSha1) != 0;
}

bool ExtendWrittenDrive(DriveRecord& drive) { return ExtendPartition(drive) != 0; }

void Release(DriveRecord& drive) {
    UnlockVolumes(drive);
    platform::CloseDevice(drive.driveHandle);
    platform::CloseDevice(drive.imageHandle);
}

}  // namespace

uint64_t CurrentImageOffset(const DriveRecord& drive) {
    return drive.imageBytes.load() + (drive.imageHasHeader ? HeaderBytes : 0);
}

namespace {

int RunWorker(DriveRecord& drive, DecodedSource* source, const RunExtras& extras) {
    const bool extend = drive.extendAfter;
    if (!WaitForRun(drive)) return 0;

    LogWrite(LogNormal, "Write image called on %s (Disk %u)", Name(drive), drive.diskNumber);
    drive.SetStatus(DriveStatus::Working, "");

    // A decoded image is read by its run's decoder, never by the drives.
    if (!source) drive.imageHandle = OpenImageFile(drive.imagePath);
    if (!source && drive.imageHandle < 0) {
        SystemErrorLine(errno, drive.imagePath);
        LogWrite(LogNormal, "Error: Failed to open image file %s for read access.", drive.imagePath.c_str());
        drive.SetStatus(DriveStatus::Failed, "Failed to open image file.");
        return 0;
    }

    bool written = WriteDrive(drive, source, extras);
    if (source) source->Leave();
    if (written && drive.verifyAfter) {
        LogWrite(LogNormal, "Verifying image on Drive %s (Disk %u).", Name(drive), drive.diskNumber);
        drive.SetStatus(DriveStatus::Verifying, "");
        if (!VerifyWrittenDrive(drive, source, extras)) {
            drive.SetStatus(DriveStatus::Failed, "Verify Failed");
            written = false;
        }
    }
    Release(drive);
    if (!written) return 0;

    if (extend) {
        LogWrite(LogNormal, "Attempting to Extend Partition on Drive %s (Disk %u)", Name(drive), drive.diskNumber);
        drive.SetStatus(DriveStatus::Extending, "");
        if (!ExtendWrittenDrive(drive)) return 0;
    }
    drive.SetStatus(DriveStatus::Done, "");
    return 1;
}

// The set-up's look at a compressed image: its decoder, the header inside
// it, and what its container says of its size, logged.
std::shared_ptr<DecodedImage> OpenDecodedImage(const std::string& path, const ImageFacts& facts) {
    const char* kind = CompressionName(facts.compression);
    std::string reason;
    std::shared_ptr<DecodedImage> image;
    const int fd = OpenImageFile(path);
    if (fd < 0) {
        reason = std::strerror(errno);
    } else if (std::unique_ptr<ImageDecoder> decoder = OpenImageDecoder(fd, facts.compression, reason)) {
        image = DecodedImage::Open(std::move(decoder), facts.fileSize, reason);
    }
    if (!image) {
        LogWrite(LogDebug, "Decoding %s (%s): %s.", path.c_str(), kind, reason.c_str());
        LogWrite(LogNormal, "Error: Failed to read from image file %s.", path.c_str());
        return nullptr;
    }
    const std::string& details = image->Decoder().Description();
    LogWrite(LogNormal, "Image file %s is %s-compressed%s%s.", path.c_str(), kind, details.empty() ? "" : ": ",
             details.c_str());
    // Told here, before any drive is written: Open has decoded the first
    // bytes of data, or found the end before them.
    if (image->HoldsNoData()) {
        RefuseEmptyImage(path);
        return nullptr;
    }
    if (image->Decoder().Unchecked())
        LogWrite(LogNormal,
                 "Warning: The %s stream of %s carries no check Tarnwick can verify: damage in the file that still "
                 "decodes is written unnoticed.",
                 kind, path.c_str());
    if (const std::optional<uint64_t> size = image->StatedDataSize()) {
        LogWrite(LogDebug, "   Decompressed image size is %lld bytes.",
                 static_cast<long long>(*size + (image->HasHeader() ? HeaderBytes : 0)));
    } else {
        LogWrite(LogNormal,
                 "Note: The %s file does not state the image's size. Progress is shown by compressed bytes read; a "
                 "drive too small for the image fails when its end is reached.",
                 kind);
    }
    return image;
}

}  // namespace

int WriteWorker(DriveRecord& drive) { return RunWorker(drive, nullptr, RunExtras{}); }

namespace {

// The block map beside the image, read and checked, when there is one and
// it is to be used. False (logged and shown) when a map is there but fails a
// check. `dataSize` is the image's data size where it is known (a header
// left out; decompressed), else nullopt.
bool LoadBlockMap(const std::string& imagePath, std::optional<uint64_t> dataSize, RunExtras& extras,
                  const ShowErrorBox& showError) {
    std::vector<std::string> notRegular;
    const std::string mapPath = FindBlockMap(imagePath, &notRegular);
    for (const std::string& name : notRegular)
        LogWrite(LogNormal, "Block map %s is not a regular file: not used.", Printable(name).c_str());
    if (mapPath.empty()) return true;
    auto map = std::make_shared<BlockMap>();
    std::string error;
    bool ok = ReadBlockMap(mapPath, *map, error);
    if (ok && dataSize) ok = CheckBlockMapSize(*map, *dataSize, error);
    if (!ok) {
        const std::string text =
            Format(MessageCapacity, "Error: Block map %s refused: %s. Nothing was written.", Printable(mapPath).c_str(),
                   error.c_str());
        LogText(LogNormal, text);
        if (showError) showError(text);
        return false;
    }
    LogWrite(LogNormal, "Using block map %s: %llu of %llu blocks mapped.", Printable(mapPath).c_str(),
             static_cast<unsigned long long>(map->mappedBlocksCount), static_cast<unsigned long long>(map->blocksCount));
    extras.map = std::move(map);
    extras.mapPath = mapPath;
    return true;
}

}  // namespace

void StartWriteJob(DriveTable& table, const WriteOptions& options, const AskYesNo& ask, const ShowErrorBox& showError) {
    const bool verify = options.verify;
    const std::string& path = options.imagePath;

    ImageFacts image;
    if (!InspectImage(path, image)) {
        runState = RunState::StartFailed;
        return;
    }
    std::shared_ptr<DecodedImage> decoded;
    if (image.compression != Compression::None) {
        decoded = OpenDecodedImage(path, image);
        if (!decoded) {
            runState = RunState::StartFailed;
            return;
        }
        image.hasHeader = decoded->HasHeader();
        image.header = decoded->Header();
        // Unknown, the size is no reason to ask; the drives go by the
        // compressed bytes until the image's end tells it.
        image.dataSize = decoded->StatedDataSize().value_or(0);
    }
    const bool sizeKnown = !decoded || decoded->StatedDataSize().has_value();
    RunExtras extras;
    extras.checkCapacity = options.checkCapacity;
    if (options.useBlockMap &&
        !LoadBlockMap(path, sizeKnown ? std::optional<uint64_t>(image.dataSize) : std::nullopt, extras, showError)) {
        for (DriveRecord& drive : table.records)
            if (drive.selected && drive.InUse()) drive.SetStatus(DriveStatus::Failed, "Block map refused.");
        runState = RunState::StartFailed;
        return;
    }
    if (image.hasHeader && !sizeKnown) {
        LogWrite(LogDebug, "   Tarnwick image.");
    } else if (image.hasHeader) {
        LogWrite(LogDebug, "   Tarnwick image. Actual image size (w/o header) is %lld bytes.",
                 static_cast<long long>(image.dataSize));
    } else {
        LogWrite(LogDebug, "   Image file was not created with Tarnwick.");
        if (options.holmvaleNote)
            LogWrite(LogNormal,
                     "Note: Disk image was not created with Tarnwick previously.\r\n     Image file does not contain a "
                     "valid checksum. Verification will be calculated from source image.");
    }

    unsigned started = 0;
    bool anyVerify = false;
    for (DriveRecord& drive : table.records) {
        if (!drive.selected || !drive.InUse()) continue;
        drive.verifyAfter = verify;
        // With a map, a drive smaller than its image is refused, not asked about.
        if (!extras.map && drive.diskSize < image.dataSize) {
            std::string warning = Format(
                MessageCapacity, "Warning: Destination Drive %s (Disk %u) (%llu bytes) is smaller than the image file (%lld bytes).",
                Name(drive), drive.diskNumber, static_cast<unsigned long long>(drive.diskSize),
                static_cast<long long>(image.dataSize));
            LogText(LogNormal, warning);
            std::string question = warning + "\r\n";
            if (verify) question += "Note: Drive verifcation will not be preformed.\r\n";
            question = CutToFit(question + "\r\nContinue? (Y/N)", MessageCapacity);
            if (!ask || !ask(question)) {
                drive.SetStatus(DriveStatus::Aborted, "User aborted.");
                continue;
            }
            LogWrite(LogNormal, "Continuing on Drive %s (Disk %u).%s", Name(drive), drive.diskNumber,
                     verify ? " No drive verifcation will be performed at conclusion of imaging." : "");
            drive.verifyAfter = false;
        }
        drive.imagePath = path;
        drive.imageSize = extras.map ? extras.map->MappedBytes() : sizeKnown ? image.dataSize : image.fileSize;
        drive.imageHasHeader = image.hasHeader;
        drive.imageHeader = image.header;
        drive.extendAfter = options.extend;
        drive.workerFinished = false;
        const int reader = decoded ? decoded->AddReader() : -1;
        try {
            drive.workerThread = std::thread([&drive, decoded, reader, extras] {
                if (decoded) {
                    DecodedSource source{decoded, reader};
                    RunWorker(drive, &source, extras);
                    source.Leave();
                } else {
                    RunWorker(drive, nullptr, extras);
                }
                drive.workerFinished = true;
                SignalRunEvent();
            });
            ++started;
            if (drive.verifyAfter) anyVerify = true;
        } catch (const std::system_error& e) {
            if (decoded) decoded->Leave(reader);
            LogText(LogDebug, FormatSystemError(e.code().value(), ""));
            std::string text = Format(ShortTextCapacity, "Error - Cound not create write thread for %s (Disk %u).",
                                      Name(drive), drive.diskNumber);
            LogText(LogNormal, text);
            if (showError) showError(text);
            drive.SetStatus(DriveStatus::Failed, "Could not create Write thread");
        }
    }
    if (started > 0) {
        // With a map the drives are verified by its checksums, not the image's.
        if (decoded) decoded->Start(anyVerify && !extras.map);
        LogWrite(LogNormal, "Created %u Write Threads. Imaging Starting Soon...", started);
    } else {
        LogWrite(LogNormal, "Error: No Write Threads Created. Aborting...");
        runState = RunState::StartFailed;
    }
}

}  // namespace tarnwick
