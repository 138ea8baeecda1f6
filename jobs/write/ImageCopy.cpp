#include "jobs/write/ImageCopy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "jobs/frame/BlockTransfer.h"
#include "jobs/frame/JobFrame.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

namespace {

const char* Name(const DriveRecord& drive) { return ShownName(drive); }

// The drive ends before the image does (the user let it go on although it
// is too small): it is written to its end and no further.
void WrotePastEnd(DriveRecord& drive) {
    LogWrite(LogNormal, "Warning: Wrote past the end of the drive %s (Disk %u).", Name(drive), drive.diskNumber);
    drive.SetStatus(DriveStatus::Failed, "Wrote past end of drive.");
}

// `length` bytes of `data` to the drive at `offset`, from the ring where
// they are aligned for a direct write, else from the worker's own buffer.
bool WriteToDrive(DriveRecord& drive, const uint8_t* data, uint32_t length, uint64_t offset, void* buffer,
                  uint32_t& written) {
    if (reinterpret_cast<uintptr_t>(data) % 4096 != 0) {
        std::memcpy(buffer, data, length);
        data = static_cast<const uint8_t*>(buffer);
    }
    if (WriteBlockToDrive(drive, data, length, written, offset) == TransferOk) return true;
    WriteFailed(drive, errno);
    return false;
}

// The zero block of a whole image: until the image's first block is written
// last, the drive shows no partition table, so nothing mounts a
// half-written drive. One write, not retried.
bool ZeroFirstBlock(DriveRecord& drive, const void* zeros) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(BlockSize, drive.diskSize));
    const platform::IoResult zero = platform::WriteAt(drive.driveHandle, zeros, length, 0);
    if (zero.Ok() && zero.bytes == length) return true;
    LogSystemError(zero.Ok() ? EIO : zero.error, drive.devicePath);
    LogWrite(LogNormal, "Error: Could not write first block to drive %s (Disk %u).", Name(drive), drive.diskNumber);
    if (!zero.Ok() && platform::DeviceVanished(drive.driveHandle, zero.error))
        drive.SetStatus(DriveStatus::Failed, "Device no longer exists.");
    else if (!zero.Ok() && WriteProtectedError(zero.error))
        FailWriteProtected(drive);
    else
        drive.SetStatus(DriveStatus::Failed, "Write Error.");
    return false;
}

// With a map, the first block's mapped pieces get the zeros; the bytes of
// the drive that the map leaves alone stay as they are.
bool ZeroMappedStart(DriveRecord& drive, ImagePieces pieces, const void* zeros) {
    for (; pieces.InFirstBlock(); pieces.Next()) {
        const ImagePiece& piece = pieces.Piece();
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

// Every piece past the first block, in order. True when all are on the drive.
bool CopyPastFirstBlock(DriveRecord& drive, BlockSource& source, ImagePieces pieces, void* buffer,
                        uint64_t& counted) {
    for (pieces.SkipFirstBlock();; pieces.Next()) {
        if (runState.load() == RunState::Aborting) {
            AbortedByUser(drive);
            return false;
        }
        if (pieces.AtEnd()) return source.Finish(drive, false);
        const ImagePiece piece = pieces.Piece();
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        switch (source.Fetch(drive, piece, data, length)) {
            case BlockSource::Fetched::Data: break;
            case BlockSource::Fetched::End: return source.Finish(drive, true);
            case BlockSource::Fetched::Failed: return false;
        }
        // A drive the user let go on although it is smaller than the image
        // ends here, at its own end, without retrying writes past it.
        if (piece.offset >= drive.diskSize) {
            source.DriveTooSmall(drive);
            return false;
        }
        const uint32_t onDrive = static_cast<uint32_t>(std::min<uint64_t>(length, drive.diskSize - piece.offset));
        uint32_t written = 0;
        const bool ok = WriteToDrive(drive, data, onDrive, piece.offset, buffer, written);
        counted += onDrive;
        drive.imageBytes = source.Progress(counted);
        drive.driveBytes = drive.driveBytes.load() + written;
        if (!ok) return false;
        if (onDrive < length) {
            source.DriveTooSmall(drive);
            return false;
        }
    }
}

// The first block's pieces, on every way out of the pass before: a drive
// never keeps the zeros that stood there while it was written. `count`:
// they are counted now (with a map), not before the pass.
bool CopyFirstBlock(DriveRecord& drive, BlockSource& source, ImagePieces pieces, void* buffer, bool count,
                    uint64_t& counted) {
    LogWrite(LogDebug, "Copying first block from image to %s (Disk %u)", Name(drive), drive.diskNumber);
    for (; pieces.InFirstBlock(); pieces.Next()) {
        const ImagePiece& piece = pieces.Piece();
        if (piece.offset >= drive.diskSize) break;
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        if (!source.FetchFirst(drive, piece, data, length)) return false;
        const uint32_t onDrive = static_cast<uint32_t>(std::min<uint64_t>(length, drive.diskSize - piece.offset));
        if (onDrive == 0) continue;
        uint32_t written = 0;
        const bool ok = WriteToDrive(drive, data, onDrive, piece.offset, buffer, written);
        if (count) {
            counted += onDrive;
            drive.imageBytes = source.Progress(counted);
            drive.driveBytes = drive.driveBytes.load() + written;
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace

void ImagePieces::Settle() {
    for (; range_ < RangeCount(); ++range_, entered_ = false) {
        if (!entered_) {
            if (map_) {
                const BlockRange& range = map_->ranges[range_];
                offset_ = map_->RangeStart(range);
                end_ = offset_ + map_->RangeLength(range);  // at most ImageSize
            } else {
                offset_ = 0;
                end_ = size_;
            }
            entered_ = true;
        }
        if (offset_ < end_) {
            const uint64_t toBlockEnd = BlockSize - offset_ % BlockSize;
            piece_ = {offset_, static_cast<uint32_t>(std::min(end_ - offset_, toBlockEnd))};
            return;
        }
    }
}

void BlockSource::DriveTooSmall(DriveRecord& drive) { WrotePastEnd(drive); }

bool FileBlocks::Read(DriveRecord& drive, const ImagePiece& piece) {
    uint32_t done = 0;
    while (done < piece.length) {
        uint32_t byteCount = piece.length - done;
        if (ReadBlockFromSource(drive, buffer_ + done, byteCount, base_ + piece.offset + done) != TransferOk) return false;
        done += byteCount;
    }
    return true;
}

BlockSource::Fetched FileBlocks::Fetch(DriveRecord& drive, const ImagePiece& piece, const uint8_t*& data,
                                       uint32_t& length) {
    if (!Read(drive, piece)) {
        drive.SetStatus(DriveStatus::Failed, "Read error.");
        return Fetched::Failed;
    }
    data = buffer_;
    length = piece.length;
    return Fetched::Data;
}

bool FileBlocks::FetchFirst(DriveRecord& drive, const ImagePiece& piece, const uint8_t*& data, uint32_t& length) {
    // A first block that cannot be copied is a failed write of the drive,
    // whatever failed.
    if (!Read(drive, piece)) {
        drive.SetStatus(DriveStatus::Failed, "Write error.");
        return false;
    }
    data = buffer_;
    length = piece.length;
    return true;
}

void DecodedImageCorrupt(DriveRecord& drive, const DecodedSource& source) {
    if (source.image->NotStarted()) {
        LogWrite(LogNormal, "Error: %s Drive %s (Disk %u) not written whole.", source.image->Failure().c_str(),
                 Name(drive), drive.diskNumber);
        drive.SetStatus(DriveStatus::Failed, "Could not create decoder thread.");
        return;
    }
    // The input's own failures say what they are, naming the image.
    switch (source.image->Decoder().InputFailure()) {
        case StreamFailure::Download:
            LogWrite(LogNormal, "Error: %s Drive %s (Disk %u) not written whole.", source.image->Failure().c_str(),
                     Name(drive), drive.diskNumber);
            drive.SetStatus(DriveStatus::Failed, "Download failed.");
            return;
        case StreamFailure::Checksum:
            LogWrite(LogNormal, "Error: %s Drive %s (Disk %u) does not get the image's first block.",
                     source.image->Failure().c_str(), Name(drive), drive.diskNumber);
            drive.SetStatus(DriveStatus::Failed, "Image checksum does not match.");
            return;
        case StreamFailure::Read:
        case StreamFailure::None: break;
    }
    LogWrite(LogNormal, "Error: Image data of %s corrupt at offset %lld (%s). Drive %s (Disk %u) not written whole.",
             drive.imagePath.c_str(), static_cast<long long>(source.image->FailureOffset()),
             source.image->Failure().c_str(), Name(drive), drive.diskNumber);
    drive.SetStatus(DriveStatus::Failed, "Image data corrupt.");
}

void DecodedBlocks::ReleaseHeld() {
    if (held_) source_.image->Release(source_.reader, index_);
    held_ = false;
}

bool DecodedBlocks::AcquireAt(DriveRecord& drive, uint64_t index, Fetched& next) {
    ReleaseHeld();
    index_ = index;
    auto* own = static_cast<uint8_t*>(own_.Data());
    switch (source_.image->Acquire(source_.reader, index, block_, own)) {
        case DecodedImage::Next::Ready: held_ = true; return true;
        case DecodedImage::Next::End: next = Fetched::End; return false;
        case DecodedImage::Next::Corrupt:
            // A download given up for the abort is the user's abort.
            if (runState.load() == RunState::Aborting &&
                source_.image->Decoder().InputFailure() == StreamFailure::Download)
                AbortedByUser(drive);
            else
                DecodedImageCorrupt(drive, source_);
            break;
        case DecodedImage::Next::Aborted: AbortedByUser(drive); break;
        case DecodedImage::Next::Gone:
            LogSystemError(block_.error ? block_.error : EIO, drive.imagePath);
            LogWrite(LogNormal, "Error: Failed to read decoded image data of %s at offset %llu for drive %s (Disk %u).",
                     drive.imagePath.c_str(), static_cast<unsigned long long>(index * BlockSize), Name(drive),
                     drive.diskNumber);
            drive.SetStatus(DriveStatus::Failed, "Read error.");
            break;
    }
    next = Fetched::Failed;
    return false;
}

BlockSource::Fetched DecodedBlocks::Fetch(DriveRecord& drive, const ImagePiece& piece, const uint8_t*& data,
                                          uint32_t& length) {
    const uint64_t wanted = piece.offset / BlockSize;
    for (;;) {
        if (held_ && index_ == wanted) {
            const uint64_t within = piece.offset - wanted * BlockSize;
            if (within < block_.length) {
                data = block_.data + within;
                length = static_cast<uint32_t>(std::min<uint64_t>(piece.length, block_.length - within));
                return Fetched::Data;
            }
        }
        // On to the piece's block; past it when the image's data ended
        // inside it, where the next block says how the image ends.
        Fetched next = Fetched::Failed;
        if (!AcquireAt(drive, held_ && index_ >= wanted ? index_ + 1 : wanted, next)) return next;
    }
}

bool DecodedBlocks::AwaitEnd(DriveRecord& drive) {
    ReleaseHeld();
    switch (source_.image->AwaitEnd(source_.reader)) {
        case DecodedImage::Next::End: return true;
        case DecodedImage::Next::Corrupt: DecodedImageCorrupt(drive, source_); return false;
        default: AbortedByUser(drive); return false;
    }
}

bool DecodedBlocks::Finish(DriveRecord& drive, bool reachedEnd) {
    if (!map_) {
        if (!source_.SizeStated()) drive.imageSize = source_.image->DataBytes();
        drive.imageBytes = drive.imageSize.load();
        return true;
    }
    if (!reachedEnd) {
        if (source_.SizeStated() && !source_.readToEnd) return true;
        if (!AwaitEnd(drive)) return false;
    }
    if (source_.image->DataBytes() == map_->imageSize) return true;
    LogWrite(LogNormal, "Error: Image %s holds %llu bytes, not the %llu bytes of its block map %s.",
             drive.imagePath.c_str(), static_cast<unsigned long long>(source_.image->DataBytes()),
             static_cast<unsigned long long>(map_->imageSize), Printable(mapPath_).c_str());
    drive.SetStatus(DriveStatus::Failed, "Image size differs from its block map.");
    return false;
}

void DecodedBlocks::EndPass() {
    ReleaseHeld();
    source_.Leave();
}

bool DecodedBlocks::FetchFirst(DriveRecord& drive, const ImagePiece& piece, const uint8_t*& data, uint32_t& length) {
    // An image whose SHA-256 differs is no image to boot: its first block
    // stays out, the zeros before it stand.
    if (source_.image->Decoder().InputFailure() == StreamFailure::Checksum) return false;
    uint32_t available = 0;
    const uint8_t* first = source_.image->FirstBlock(available);
    length = piece.offset < available ? static_cast<uint32_t>(std::min<uint64_t>(piece.length, available - piece.offset)) : 0;
    // A mapped piece the image's data does not reach.
    if (map_ && length < piece.length) {
        drive.SetStatus(DriveStatus::Failed, "Image data corrupt.");
        return false;
    }
    data = first + piece.offset;
    return true;
}

uint64_t DecodedBlocks::Progress(uint64_t counted) const {
    // Where the size is not stated, the progress goes by the compressed bytes
    // read, against the compressed file's size.
    if (map_ || source_.SizeStated()) return counted;
    return index_ > 0 ? block_.compressedEnd : 0;
}

void DecodedBlocks::DriveTooSmall(DriveRecord& drive) {
    if (source_.SizeStated()) {
        BlockSource::DriveTooSmall(drive);
        return;
    }
    LogWrite(LogNormal, "Error: Image %s does not fit on drive %s (Disk %u) (%llu bytes).", drive.imagePath.c_str(),
             Name(drive), drive.diskNumber, static_cast<unsigned long long>(drive.diskSize));
    drive.SetStatus(DriveStatus::Failed, "Image larger than drive.");
}

void WriteFailed(DriveRecord& drive, int error) {
    if (WriteProtectedError(error)) return FailWriteProtected(drive);
    drive.SetStatus(DriveStatus::Failed,
                    platform::DeviceVanished(drive.driveHandle, error) ? "Device no longer exists." : "Write error.");
}

bool CopyImage(DriveRecord& drive, BlockSource& source, const BlockMap* map, uint64_t size, void* buffer) {
    const ImagePieces pieces = map ? ImagePieces::Mapped(*map) : ImagePieces::Whole(size);
    // The zeros of the start from the kernel's zero pages, which cost no
    // memory (the worker's buffer stays untouched where the source needs
    // none); the buffer cleared where they cannot be had.
    const platform::ZeroPages zeroPages(BlockSize);
    const void* zeros = zeroPages.Data();
    if (!zeros) {
        std::memset(buffer, 0, BlockSize);
        zeros = buffer;
    }
    uint64_t counted = 0;
    if (map) {
        if (!ZeroMappedStart(drive, pieces, zeros)) return false;
        drive.imageBytes = 0;
        drive.driveBytes = 0;
    } else {
        if (!ZeroFirstBlock(drive, zeros)) return false;
        // The first block counts from the start: its zeros stand there.
        counted = std::min<uint64_t>(BlockSize, drive.imageSize);
        drive.imageBytes = source.Progress(counted);
        drive.driveBytes = BlockSize;
    }
    LogWrite(LogNormal, "Writing image %s to %s (Disk %u)", drive.imagePath.c_str(), Name(drive), drive.diskNumber);
    drive.startTime = CounterNow();

    bool complete = CopyPastFirstBlock(drive, source, pieces, buffer, counted);
    source.EndPass();
    if (!CopyFirstBlock(drive, source, pieces, buffer, map != nullptr, counted)) complete = false;
    return complete;
}

}  // namespace tarnwick
