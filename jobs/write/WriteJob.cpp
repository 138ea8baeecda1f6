#include "jobs/write/WriteJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "jobs/create/Verification.h"
#include "jobs/write/BlockTransfer.h"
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
            LogWrite(LogNormal, "Warning: Wrote past the end of the drive %s (Disk %u).", Name(drive), drive.diskNumber);
            drive.SetStatus(DriveStatus::Failed, "Wrote past end of drive.");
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

// Steps from the image's opening to the end of the first-block copy. True
// when the whole image is on the drive.
bool WriteDrive(DriveRecord& drive) {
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

    platform::PageBuffer buffer(BlockSize);
    if (!buffer) {
        SystemErrorLine(errno, drive.devicePath);
        LogWrite(LogNormal, "Error: Insufficient memory - failed to allocate block size of %d.", static_cast<int>(BlockSize));
        drive.SetStatus(DriveStatus::Failed, "Memory Allocate Error.");
        return false;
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

    drive.imageBytes = BlockSize;
    drive.driveBytes = BlockSize;
    LogWrite(LogNormal, "Writing image %s to %s (Disk %u)", drive.imagePath.c_str(), Name(drive), drive.diskNumber);
    drive.startTime = CounterNow();

    bool complete = CopyBlocks(drive, buffer.Data());
    if (!CopyFirstBlock(drive, buffer.Data())) complete = false;
    if (!FlushDrive(drive)) complete = false;
    return complete;
}

bool VerifyWrittenDrive(DriveRecord& drive) { return VerifyImage(drive) != 0; }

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

int WriteWorker(DriveRecord& drive) {
    const bool extend = drive.extendAfter;
    if (!WaitForRun(drive)) return 0;

    LogWrite(LogNormal, "Write image called on %s (Disk %u)", Name(drive), drive.diskNumber);
    drive.SetStatus(DriveStatus::Working, "");

    drive.imageHandle = OpenImageFile(drive.imagePath);
    if (drive.imageHandle < 0) {
        SystemErrorLine(errno, drive.imagePath);
        LogWrite(LogNormal, "Error: Failed to open image file %s for read access.", drive.imagePath.c_str());
        drive.SetStatus(DriveStatus::Failed, "Failed to open image file.");
        return 0;
    }

    bool written = WriteDrive(drive);
    if (written && drive.verifyAfter) {
        LogWrite(LogNormal, "Verifying image on Drive %s (Disk %u).", Name(drive), drive.diskNumber);
        drive.SetStatus(DriveStatus::Verifying, "");
        if (!VerifyWrittenDrive(drive)) {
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

void StartWriteJob(DriveTable& table, const WriteOptions& options, const AskYesNo& ask, const ShowErrorBox& showError) {
    const bool verify = options.verify;
    const std::string& path = options.imagePath;

    ImageFacts image;
    if (!InspectImage(path, image)) {
        runState = RunState::StartFailed;
        return;
    }
    if (image.hasHeader) {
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
    for (DriveRecord& drive : table.records) {
        if (!drive.selected || !drive.InUse()) continue;
        drive.verifyAfter = verify;
        if (drive.diskSize < image.dataSize) {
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
        drive.imageSize = image.dataSize;
        drive.imageHasHeader = image.hasHeader;
        drive.imageHeader = image.header;
        drive.extendAfter = options.extend;
        drive.workerFinished = false;
        try {
            drive.workerThread = std::thread([&drive] {
                WriteWorker(drive);
                drive.workerFinished = true;
                SignalRunEvent();
            });
            ++started;
        } catch (const std::system_error& e) {
            LogText(LogDebug, FormatSystemError(e.code().value(), ""));
            std::string text = Format(ShortTextCapacity, "Error - Cound not create write thread for %s (Disk %u).",
                                      Name(drive), drive.diskNumber);
            LogText(LogNormal, text);
            if (showError) showError(text);
            drive.SetStatus(DriveStatus::Failed, "Could not create Write thread");
        }
    }
    if (started > 0) {
        LogWrite(LogNormal, "Created %u Write Threads. Imaging Starting Soon...", started);
    } else {
        LogWrite(LogNormal, "Error: No Write Threads Created. Aborting...");
        runState = RunState::StartFailed;
    }
}

}  // namespace tarnwick
