/*
 * Carries one block between an image file and a drive. Reading makes a single attempt and takes
 * its direction from currentAction; writing has its direction fixed by the function called. Both
 * write functions share WriteWithRetries, which repeats failed calls in one loop and completes
 * short writes in a second. Drive writes also pass through WriteToDrive, because O_DIRECT
 * transfers whole sectors and an image may end inside one.
 */
#include "jobs/frame/BlockTransfer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

namespace {

// Bounds both loops of WriteWithRetries separately. At worst a block takes three calls in the
// first and two in the second, with four pauses between them.
constexpr int WriteAttempts = 3;
constexpr int RetryPauseMs = 1000;

// `path` refers to the drive record's own string, so a Side must not outlive the record.
struct Side {
    int fd;
    const std::string& path;
};

// Writes `length` bytes at `offset` to the drive, opened O_DIRECT. What is
// no whole sector at the end goes through a read-modify-write of that one
// sector. The bytes written are those of `data`, never the padding.
platform::IoResult WriteToDrive(const DriveRecord& drive, const unsigned char* data, size_t length, uint64_t offset) {
    const size_t sector = drive.bytesPerSector ? drive.bytesPerSector : 512;
    // With 512-byte sectors, 1300 bytes split into 1024 written directly and a tail of 276.
    const size_t whole = length / sector * sector;
    platform::IoResult result;
    if (whole > 0) {
        result = platform::WriteAt(drive.driveHandle, data, whole, offset);
        // Stops before the tail, so that no bytes are written beyond a gap and the count stays one
        // unbroken stretch.
        if (!result.Ok() || result.bytes < whole) return result;
    }
    const size_t tail = length - whole;
    if (tail == 0) return result;
    platform::PageBuffer last(std::max<size_t>(sector, 4096));
    if (!last) return {result.bytes, errno};
    platform::IoResult read = platform::ReadAt(drive.driveHandle, last.Data(), sector, offset + whole);
    // Without the sector's old contents the tail is not written, as that would destroy the drive's
    // bytes behind it.
    if (!read.Ok()) return {result.bytes, read.error};
    // A read cut short has no old bytes for the rest of the sector, so zeros take their place.
    if (read.bytes < sector) std::memset(static_cast<unsigned char*>(last.Data()) + read.bytes, 0, sector - read.bytes);
    std::memcpy(last.Data(), data + whole, tail);
    platform::IoResult write = platform::WriteAt(drive.driveHandle, last.Data(), sector, offset + whole);
    if (!write.Ok()) return {result.bytes, write.error};
    // The tail counts whole or not at all. With a tail of 276 after 1024 bytes, a full sector
    // write reports 1300, while one of 200 bytes reports 1024 and EIO.
    return {result.bytes + (write.bytes >= tail ? tail : 0), write.bytes >= tail ? 0 : EIO};
}

// The writes of one block of `byteCount` bytes at `bytes` and their retries.
int WriteWithRetries(DriveRecord& drive, const unsigned char* bytes, uint32_t byteCount, uint32_t& written,
                     uint64_t targetOffset, bool toDrive) {
    const Side target = toDrive ? Side{drive.driveHandle, drive.devicePath} : Side{drive.imageHandle, drive.imagePath};
    const std::string targetName =
        toDrive ? Format(ShortTextCapacity, "%s Disk(%u)", drive.devicePath.c_str(), drive.diskNumber) : drive.imagePath;
    written = 0;

    // `done` moves the source and the target together, so a resumed write keeps each byte at its
    // own offset.
    auto writeAt = [&](uint64_t done, size_t length) {
        if (toDrive) return WriteToDrive(drive, bytes + done, length, targetOffset + done);
        return platform::WriteAt(target.fd, bytes + done, length, targetOffset + done);
    };
    // During the first loop `written` is still 0, so the log names the start of the block; later
    // it names the first byte not yet written.
    auto position = [&] { return targetOffset + written; };
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(RetryPauseMs)); };

    platform::IoResult io = writeAt(0, byteCount);
    int lastError = io.error;
    // Failed calls: the whole block again, at most twice.
    for (int attempt = 1; !io.Ok() && attempt < WriteAttempts; ++attempt) {
        LogWrite(LogDebug, "Warning: Attempt %d of %d. Failed to write to %s at offset %lld (0x%08x). Trying again in %d msec.",
                 attempt, WriteAttempts, targetName.c_str(), static_cast<long long>(position()),
                 static_cast<unsigned>(position()), RetryPauseMs);
        LogText(LogDebug, FormatSystemError(io.error, target.path.c_str()));
        pause();
        io = writeAt(0, byteCount);
        // Kept apart from `io`, which the next call replaces, so that the final report can still
        // name the last real error.
        if (!io.Ok()) lastError = io.error;
        if (io.Ok()) LogWrite(LogDebug, "Info: Retry successful (Attempt %d of %d)", attempt + 1, WriteAttempts);
    }
    // Reached after success and after the last failed attempt alike. A block that kept failing
    // still gets the completion passes, from whatever its last call wrote.
    written = static_cast<uint32_t>(io.bytes);

    // An incomplete block: at most two passes for the rest of it.
    uint32_t requested = byteCount;
    for (int pass = 1; written < byteCount && pass < WriteAttempts; ++pass) {
        LogWrite(LogDebug,
                 "Warning: Attempt %d of %d. Partial Write occurred on %s. Requested %lu bytes, but only wrote %lu bytes "
                 "at location %lld (0x%08x).Attempting to write remaining bytes in %d msec.",
                 pass, WriteAttempts, targetName.c_str(), static_cast<unsigned long>(requested),
                 static_cast<unsigned long>(written), static_cast<long long>(position()),
                 static_cast<unsigned>(position()), RetryPauseMs);
        LogText(LogDebug, FormatSystemError(lastError, target.path.c_str()));
        pause();
        requested = byteCount - written;
        io = writeAt(written, requested);
        if (!io.Ok()) lastError = io.error;
        written += static_cast<uint32_t>(io.bytes);
        if (written == byteCount) LogWrite(LogDebug, "Info: Retry successful (Attempt %d of %d)", pass + 1, WriteAttempts);
    }

    if (written == byteCount) return TransferOk;
    LogWrite(LogNormal, "Error: Failed to write to %s at offset %lld (0x%08x).", target.path.c_str(),
             static_cast<long long>(position()), static_cast<unsigned>(position()));
    // Set after the log line, whose own system calls could change errno.
    errno = lastError;  // the caller tells a vanished drive from a failing one
    return TransferWriteFailed;
}

}  // namespace

// `byteCount` is the size wanted on entry and the size read on return. A short read is still
// TransferOk and is not repeated, so the caller must go by the returned count.
int ReadBlockFromSource(DriveRecord& drive, void* buffer, uint32_t& byteCount, uint64_t at) {
    const bool toDrive = currentAction.load() != ActionType::Create;
    const Side source = toDrive ? Side{drive.imageHandle, drive.imagePath} : Side{drive.driveHandle, drive.devicePath};
    platform::IoResult read = platform::ReadAt(source.fd, buffer, std::min(byteCount, BlockSize), at);
    byteCount = static_cast<uint32_t>(read.bytes);
    // Reading nothing counts as a failure too, so callers must not ask beyond the end of the
    // source.
    if (!read.Ok() || read.bytes == 0) {
        LogWrite(LogNormal, "Error: Failed to read from %s at offset %lld (0x%08x).", source.path.c_str(),
                 static_cast<long long>(at), static_cast<unsigned>(at));
        LogText(LogDebug, FormatSystemError(read.Ok() ? 0 : read.error, source.path.c_str()));
        // After an error the count reported with it is kept; at the end of the source it is 0.
        byteCount = read.Ok() ? 0 : byteCount;
        return TransferReadFailed;
    }
    return TransferOk;
}

// Goes straight to WriteAt, without the split into sectors that a drive needs.
int WriteBlockToImage(DriveRecord& drive, const void* data, uint32_t byteCount, uint32_t& written, uint64_t target) {
    return WriteWithRetries(drive, static_cast<const unsigned char*>(data), byteCount, written, target, false);
}

// On failure `written` may lie anywhere below `byteCount`, and the first missing byte is at
// `target` + `written`.
int WriteBlockToDrive(DriveRecord& drive, const void* data, uint32_t byteCount, uint32_t& written, uint64_t target) {
    return WriteWithRetries(drive, static_cast<const unsigned char*>(data), byteCount, written, target, true);
}

}  // namespace tarnwick
