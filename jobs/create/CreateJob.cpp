#include "jobs/create/CreateJob.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "image/BlockMap.h"
#include "image/DigestPipeline.h"
#include "jobs/create/DriveMap.h"
#include "jobs/create/ImageFileOutput.h"
#include "image/ImageHeader.h"
#include "image/ImageLog.h"
#include "jobs/create/SparseImage.h"
#include "image/Verification.h"
#include "jobs/frame/BlockTransfer.h"
#include "jobs/frame/RunWait.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"
#include "platform/linux/UserFiles.h"

namespace tarnwick {

namespace {

constexpr uint64_t HeaderBytes = ImageHeaderSize;

const char* Name(const DriveRecord& drive) { return ShownName(drive); }

// Where the drive's bytes begin in the file: behind the header, or at 0 in
// a plain image, which holds them alone.
uint64_t DataBase(const DriveRecord& drive) { return drive.imageHasHeader ? HeaderBytes : 0; }

// The file beside a plain image that sha256sum -c reads: "DIGEST  NAME".
std::string Sha256PathFor(const std::string& imagePath) { return imagePath + ".sha256"; }

// The drive's mounted file systems write out what they hold in memory, so
// that the image has what their users have written so far. They stay
// mounted and in use.
void FlushMountedVolumes(const DriveRecord& drive) {
    auto flush = [&](const std::string& mountPoint) {
        if (mountPoint.empty()) return;
        LogWrite(LogDebug, "Flushing the file system at %s on %s (Disk %u).", Printable(mountPoint).c_str(),
                 Name(drive), drive.diskNumber);
        const int fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        ::syncfs(fd);
        ::close(fd);
    };
    for (const PartitionRecord& partition : drive.partitions) {
        flush(partition.mountPoint);
        for (const StackedVolume& stacked : partition.stacked) flush(stacked.mountPoint);
    }
}

// A plain image keeps its header in memory only, for the log's digests.
bool WriteHeader(DriveRecord& drive) {
    if (!drive.imageHasHeader) return true;
    const platform::IoResult io = platform::WriteAt(drive.imageHandle, drive.imageHeader.data(), HeaderBytes, 0);
    if (io.Ok() && io.bytes == HeaderBytes) return true;
    LogSystemError(io.Ok() ? ENOSPC : io.error, drive.imagePath);
    LogWrite(LogNormal, "Error: Failed to write Tarnwick header to image file (%s).", drive.imagePath.c_str());
    drive.SetStatus(DriveStatus::Failed, "Failed to write header.");
    return false;
}

// The block loop: the drive from its first byte to its last, each block
// to the image file behind the header (its all-zero parts left as holes),
// to the map's ranges and to the digests. True when every byte of the drive was read and
// written.
bool CopyBlocks(DriveRecord& drive, DigestPipeline& digests, SparseImage& sparse) {
    WriteBehind behind(drive.imageHandle);
    const uint64_t base = DataBase(drive);
    const SparseImage::WriteRun writeRun = [&drive, base](const uint8_t* data, uint32_t length, uint64_t offset) {
        uint32_t written = 0;
        WriteBlockToImage(drive, data, length, written, base + offset);
        return written;
    };
    for (;;) {
        const uint64_t driveDone = drive.driveBytes.load();
        const uint64_t imageDone = drive.imageBytes.load();
        // The pass that reached the end counts only when its block was read
        // and written whole: a failed pass has left the loop already.
        if (driveDone >= drive.diskSize) return true;
        if (runState.load() == RunState::Aborting) {
            LogWrite(LogNormal, "Drive %s (Disk %u):\\ aborted by user.", Name(drive), drive.diskNumber);
            drive.SetStatus(DriveStatus::Aborted, "User abort");
            return false;
        }
        uint32_t byteCount = static_cast<uint32_t>(std::min<uint64_t>(BlockSize, drive.diskSize - driveDone));
        uint32_t written = 0;
        uint8_t* buffer = digests.NextBuffer();
        int result = ReadBlockFromSource(drive, buffer, byteCount, driveDone);
        if (result == TransferOk) {
            written = sparse.Place(buffer, byteCount, imageDone, writeRun);
            if (written < byteCount) result = TransferWriteFailed;
        }
        drive.imageBytes = imageDone + written;
        drive.driveBytes = driveDone + byteCount;
        digests.Submit(buffer, written);
        behind.Written(base + imageDone + written);
        if (result == TransferReadFailed) {
            drive.SetStatus(DriveStatus::Failed, "Read error.");
            return false;
        }
        if (result == TransferWriteFailed) {
            drive.SetStatus(DriveStatus::Failed, "Write error.");
            return false;
        }
    }
}

// The header's results: the size and byte sum of the data written, and the
// digests when the whole drive is in the file.
void FinishHeader(DriveRecord& drive, DigestPipeline& digests, bool complete) {
    std::string md5Text;
    std::string sha1Text;
    uint64_t byteSum = 0;
    digests.Finish(md5Text, sha1Text, byteSum);
    drive.imageSize = drive.imageBytes.load();
    SetImageDataSize(drive.imageHeader, drive.imageSize);
    SetImageByteSum(drive.imageHeader, byteSum);
    if (!complete) return;
    SetImageMd5Text(drive.imageHeader, md5Text);
    SetImageSha1Text(drive.imageHeader, sha1Text);
    if (drive.imageHasHeader)
        LogWrite(LogNormal, "Drive %s (Disk %u) Checksum:\r\n\tMD5: %s\r\n\tSHA1: %s", Name(drive), drive.diskNumber,
                 md5Text.c_str(), sha1Text.c_str());
    else
        LogWrite(LogNormal, "Drive %s (Disk %u) Checksum:\r\n\tMD5: %s\r\n\tSHA1: %s\r\n\tSHA256: %s", Name(drive),
                 drive.diskNumber, md5Text.c_str(), sha1Text.c_str(), digests.Sha256Text().c_str());
}

// The header and the data reach the disk before the image counts as made.
bool FlushImage(DriveRecord& drive, bool complete) {
    const bool flushed = FlushImageFile(drive.imageHandle);
    const int error = errno;
    drive.endTime = CounterNow();
    if (flushed) return true;
    LogSystemError(error, drive.imagePath);
    LogWrite(LogNormal, "Error: Failed to flush image file %s to disk.", drive.imagePath.c_str());
    if (complete) drive.SetStatus(DriveStatus::Failed, "Write error.");
    return false;
}

// The image's block map beside it, once its data is on the disk: whole or
// not at all.
bool WriteImageBlockMap(DriveRecord& drive, const SparseImage& sparse) {
    const std::string path = BlockMapPathFor(drive.imagePath);
    if (WriteFileWhole(path, BlockMapText(drive.imageSize, SparseImage::MapBlockSize, sparse.Ranges(), true))) {
        uint64_t mapped = 0;
        for (const BlockRange& range : sparse.Ranges()) mapped += range.last - range.first + 1;
        LogWrite(LogNormal, "Block map %s written: %llu of %llu blocks mapped.", path.c_str(),
                 static_cast<unsigned long long>(mapped),
                 static_cast<unsigned long long>((drive.imageSize + SparseImage::MapBlockSize - 1) /
                                                 SparseImage::MapBlockSize));
        return true;
    }
    LogSystemError(errno, path);
    LogWrite(LogNormal, "Error: Could not write block map %s for drive %s (Disk %u).", path.c_str(), Name(drive),
             drive.diskNumber);
    drive.SetStatus(DriveStatus::Failed, "Could not write block map.");
    return false;
}

// A plain image's SHA-256 beside it, as sha256sum writes it: the digest,
// two blanks and the file's name (the file beside it, wherever it is read).
bool WriteSha256File(DriveRecord& drive, const std::string& sha256Text) {
    const std::string path = Sha256PathFor(drive.imagePath);
    const size_t slash = drive.imagePath.rfind('/');
    const std::string name = slash == std::string::npos ? drive.imagePath : drive.imagePath.substr(slash + 1);
    if (WriteFileWhole(path, sha256Text + "  " + name + "\n")) {
        LogWrite(LogNormal, "Checksum file %s written.", path.c_str());
        return true;
    }
    LogSystemError(errno, path);
    LogWrite(LogNormal, "Error: Could not write checksum file %s for drive %s (Disk %u).", path.c_str(), Name(drive),
             drive.diskNumber);
    drive.SetStatus(DriveStatus::Failed, "Could not write checksum file.");
    return false;
}

enum class Verified { Matched, Failed, NotOpened };

// Reads the new file back from the disk and compares it with the digests
// taken from the drive.
Verified VerifyNewImage(DriveRecord& drive, std::string& md5Text, std::string& sha1Text) {
    LogWrite(LogNormal, "Verifying image %s created from Drive %s (Disk %u).", drive.imagePath.c_str(), Name(drive),
             drive.diskNumber);
    drive.verifyStartTime = CounterNow();
    drive.SetStatus(DriveStatus::Verifying, "");
    platform::CloseDevice(drive.imageHandle);
    drive.imageHandle = OpenImageForReading(drive.imagePath);
    if (drive.imageHandle < 0) {
        LogSystemError(errno, drive.imagePath);
        LogWrite(LogNormal, "Error: Failed to open image file %s for read access.", drive.imagePath.c_str());
        drive.SetStatus(DriveStatus::Failed, "Failed to open image file.");
        return Verified::NotOpened;
    }
    if (VerifyImage(drive, &md5Text, &sha1Text) != 0) return Verified::Matched;
    // An abort is the user's, whatever step it came in: the image was not
    // found wrong.
    if (drive.status.load() == DriveStatus::Aborted)
        drive.SetStatus(DriveStatus::Aborted, "User abort");
    else if (!drive.statusText.empty())
        drive.SetStatus(DriveStatus::Failed, Format(ShortTextCapacity, "Verify Failed - %s", drive.statusText.c_str()));
    else
        drive.SetStatus(DriveStatus::Failed, "Verify Failed.");
    return Verified::Failed;
}

// From the image file's creation to the image log. The worker's exit code.
int CreateImage(DriveRecord& drive, DigestPipeline& digests) {
    drive.imageHandle = CreateImageFile(drive.imagePath);
    if (drive.imageHandle < 0) {
        const int error = errno;
        LogSystemError(error, drive.imagePath);
        LogWrite(LogNormal, "Error: Failed to create image file %s: %s.", drive.imagePath.c_str(), std::strerror(error));
        drive.SetStatus(DriveStatus::Failed, "Failed to create image file.");
        return 0;
    }
    // A map or checksum left from an earlier image of this name describes
    // another image.
    platform::UserUnlink(BlockMapPathFor(drive.imagePath));
    platform::UserUnlink(Sha256PathFor(drive.imagePath));
    ImageLogRoom logRoom(drive.imageHandle, DataBase(drive) + drive.diskSize);
    if (!WriteHeader(drive)) return 0;

    FlushMountedVolumes(drive);
    LogWrite(LogNormal, "Creating image %s from %s (Disk %u)", drive.imagePath.c_str(), Name(drive), drive.diskNumber);
    drive.startTime = CounterNow();

    // The map leaves out what the drive's file systems say is free, read
    // before the copy; all else reaches a drive written by it.
    SparseImage sparse(drive.imageHandle, DataBase(drive), drive.diskSize,
                       ReadFreeMapBlocks(drive, SparseImage::MapBlockSize));
    LogWrite(LogDebug, "Image %s: %s.", drive.imagePath.c_str(),
             sparse.MakesHoles() ? "all-zero blocks are left as holes" : "its file system makes no holes; zeros are written");
    bool complete = CopyBlocks(drive, digests, sparse);
    FinishHeader(drive, digests, complete);
    logRoom.Release();
    if (!sparse.Finish(drive.imageSize)) {
        LogSystemError(errno, drive.imagePath);
        LogWrite(LogNormal, "Error: Failed to set the size of image file %s.", drive.imagePath.c_str());
        if (complete) drive.SetStatus(DriveStatus::Failed, "Write error.");
        complete = false;
    }
    if (!WriteHeader(drive)) complete = false;
    if (!FlushImage(drive, complete)) complete = false;
    if (complete && !WriteImageBlockMap(drive, sparse)) complete = false;
    if (complete && !drive.imageHasHeader && !WriteSha256File(drive, digests.Sha256Text())) complete = false;

    std::string md5Text;
    std::string sha1Text;
    if (complete && drive.verifyAfter) {
        const Verified verified = VerifyNewImage(drive, md5Text, sha1Text);
        if (verified == Verified::NotOpened) return 0;
        if (verified == Verified::Failed) complete = false;
    }

    if (!WriteImageLog(drive, complete, md5Text, sha1Text, digests.Sha256Text())) {
        LogSystemError(errno, ImageLogPath(drive.imagePath));
        LogWrite(LogNormal, "Error: Could not create log file for drive %s (disk %u)", Name(drive), drive.diskNumber);
        drive.SetStatus(DriveStatus::Failed, "Could not create log file.");
        return 0;
    }
    if (!complete) return 0;
    drive.SetStatus(DriveStatus::Done, "");
    return 1;
}

}  // namespace

std::string CreateImagePath(const std::string& path, unsigned selectedCount, unsigned index) {
    if (selectedCount <= 1) return path;
    const ImagePathParts parts = SplitImagePath(path);
    return parts.stem + Format(ShortTextCapacity, "_%03u", index) + parts.extension;
}

int CreateWorker(DriveRecord& drive) {
    if (!WaitForRun(drive, "Create from %s (Disk %u) aborted by user.")) return 0;

    LogWrite(LogNormal, "Create image called on %s (Disk %u)", Name(drive), drive.diskNumber);
    drive.SetStatus(DriveStatus::Working, "");

    // The transfer buffers: a small ring the digests read from while the
    // next block is copied.
    DigestPipeline digests(BlockSize, true, !drive.imageHasHeader);
    if (!digests.Ok()) {
        LogSystemError(digests.AllocationError(), drive.devicePath);
        LogWrite(LogNormal, "Error: Insufficient memory - failed to allocate block size of %d.", static_cast<int>(BlockSize));
        drive.SetStatus(DriveStatus::Failed, "Memory Allocate Error.");
        return 0;
    }
    DriveTake take;
    take.access = DriveTake::Access::Read;
    take.openFailedLine = Format(MessageCapacity, "Error: Failed to open %s (%s) for Read access.", Name(drive),
                                 drive.devicePath.c_str());
    int exitCode = 0;
    WithDrive(drive, take, [&] { exitCode = CreateImage(drive, digests); });
    platform::CloseDevice(drive.imageHandle);
    return exitCode;
}

void StartCreateJob(DriveTable& table, const JobOptions& options,
                    const std::function<void(const std::string&)>& showError) {
    const bool verify = options.verify;
    const ImageHeaderBytes header = InitImageHeader();
    unsigned selected = 0;
    for (const DriveRecord& drive : table.records)
        if (drive.selected && drive.InUse()) ++selected;

    static const WorkerTexts texts{"Error - Cound not create Create thread for %s (Disk %u).", ShortTextCapacity,
                                   "Could not create Create thread.", "Created %u Create Threads. Imaging Starting Soon...",
                                   "Error: No Create Threads Created. Aborting..."};
    WorkerStart workers(texts, showError);
    for (DriveRecord& drive : table.records) {
        if (!drive.selected || !drive.InUse()) continue;
        // Written before the thread starts (the worker reads them only once
        // RunState is Running) and taken back when it cannot start, so that
        // a drive without a worker keeps no job fields and takes no number.
        drive.options = options;
        drive.verifyAfter = verify;
        // A plain image holds the drive's bytes alone; its header's digests
        // are still taken, for the log and the checksum file.
        drive.imageHasHeader = !options.plainImage;
        drive.imageHeader = header;
        drive.imagePath = CreateImagePath(options.imagePath, selected, workers.Started());
        if (!workers.Start(drive, [&drive] { CreateWorker(drive); })) {
            drive.verifyAfter = false;
            drive.imageHasHeader = false;
            drive.imageHeader = {};
            drive.imagePath.clear();
        }
    }
    workers.Finish();
}

}  // namespace tarnwick
