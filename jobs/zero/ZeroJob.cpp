// The Zero action: one worker per selected drive, each writing zeros over its
// whole drive in 25 MiB requests past the page cache, or over its boot areas.
#include "jobs/zero/ZeroJob.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "jobs/frame/JobFrame.h"
#include "jobs/frame/RunWait.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

namespace {

// A failed write: the lines of the failure and the verdict on the drive.
void WriteFailed(DriveRecord& drive, int error, uint64_t offset) {
    LogSystemError(error, drive.devicePath);
    LogWrite(LogDebug, "Failed write to %s (Disk %u) at offset %lld (0x%08x)", ShownName(drive),
             drive.diskNumber, static_cast<long long>(offset), static_cast<unsigned>(offset));
    if (platform::DeviceVanished(drive.driveHandle, error)) {
        drive.SetStatus(DriveStatus::Failed, "Device no longer exists.");
        return;
    }
    if (WriteProtectedError(error)) return FailWriteProtected(drive);
    LogWrite(LogNormal, "Error: Failed to write to %s at offset %lld (0x%08x).", drive.devicePath.c_str(),
             static_cast<long long>(offset), static_cast<unsigned>(offset));
    drive.SetStatus(DriveStatus::Failed, "Write error.");
}

// Zeros reach the medium, not only the drive's cache, before Done is told.
bool FlushZeroedDrive(DriveRecord& drive) {
    return FlushDrive(drive, [&](int error) { WriteFailed(drive, error, drive.driveBytes.load()); });
}

void ZeroWholeDrive(DriveRecord& drive, const platform::ZeroPages& zeros) {
    if (!zeros) {
        LogSystemError(errno, drive.devicePath);
        LogWrite(LogNormal, "Error: Insufficient memory - failed to allocate block size of %d.",
                 static_cast<int>(ZeroBlockSize));
        drive.SetStatus(DriveStatus::Failed, "Memory Allocate Error.");
        return;
    }

    for (;;) {
        const uint64_t offset = drive.driveBytes.load();
        if (offset >= drive.diskSize) {
            if (FlushZeroedDrive(drive)) drive.SetStatus(DriveStatus::Done, "");
            return;
        }
        if (runState.load() == RunState::Aborting) {
            AbortedByUser(drive);
            return;
        }
        // The drive's end is sector-aligned, so the last request, cut to
        // it, is still a valid direct write.
        const size_t request = static_cast<size_t>(std::min<uint64_t>(ZeroBlockSize, drive.diskSize - offset));
        platform::IoResult io = platform::WriteAt(drive.driveHandle, zeros.Data(), request, offset);
        if (io.Ok() && io.bytes > 0) {
            drive.driveBytes.store(offset + io.bytes);
            continue;
        }
        int error = io.Ok() ? ENOSPC : io.error;
        const uint64_t deviceEnd = platform::DeviceSize(drive.driveHandle);
        if (error == ENOSPC && deviceEnd > 0 && offset >= deviceEnd) {
            // The device ends before the size it had at discovery: it has
            // been zeroed to its real end.
            LogSystemError(error, drive.devicePath);
            LogWrite(LogDebug, "Failed write to %s (Disk %u) at offset %lld (0x%08x)", ShownName(drive),
                     drive.diskNumber, static_cast<long long>(offset), static_cast<unsigned>(offset));
            if (FlushZeroedDrive(drive)) drive.SetStatus(DriveStatus::Done, "");
            return;
        }
        WriteFailed(drive, error, offset);
        return;
    }
}

}  // namespace

void StartZeroJob(DriveTable& table, const JobOptions& options, const ShowErrorBox& showError) {
    static const WorkerTexts texts{"Error - Cound not create Zero thread for %s (Disk %u).", MessageCapacity,
                                   "Could not create thread.", "Created %u Zero Threads. Zeroing Starting Soon...",
                                   "Error: No Zero Threads Created. Aborting..."};
    WorkerStart workers(texts, showError);
    // One zero buffer serves every worker of the run: direct writes only
    // read it. Boot areas need none.
    std::shared_ptr<const platform::ZeroPages> zeros =
        options.bootOnly ? nullptr : std::make_shared<const platform::ZeroPages>(ZeroBlockSize);
    for (DriveRecord& drive : table.records) {
        if (!drive.selected || !drive.InUse()) continue;
        drive.options = options;
        workers.Start(drive, [&drive, zeros] { ZeroWorker(drive, zeros.get()); });
    }
    workers.Finish();
}

int ZeroWorker(DriveRecord& drive, const platform::ZeroPages* zeros) {
    const bool bootOnly = drive.options.bootOnly;
    if (!WaitForRun(drive, "Zero %s (Disk %u) aborted by user.")) return 0;

    LogWrite(LogNormal, "Zero drive called on %s (Disk %u)", ShownName(drive), drive.diskNumber);
    drive.SetStatus(DriveStatus::Working, "");

    DriveTake take;
    take.openFailedLine = Format(MessageCapacity, "Error: Failed to open %s (Disk %u) for write access.",
                                 ShownName(drive), drive.diskNumber);
    take.takeoverFailedStatus = "Failed to Lock & Dismount Volume(s).";
    take.aborted = [](DriveRecord& aborted) { AbortedByUser(aborted); };
    take.checkCapacity = drive.options.checkCapacity;
    WithDrive(drive, take, [&] {
        drive.startTime = CounterNow();
        if (bootOnly) {
            if (ZeroBootAreas(drive) && FlushZeroedDrive(drive)) {
                drive.SetStatus(DriveStatus::Done, "");
            } else if (drive.statusText.empty() && drive.status.load() != DriveStatus::Failed) {
                drive.SetStatus(DriveStatus::Failed, "Possible failure during Zeroing of MBR");
            }
        } else if (zeros) {
            ZeroWholeDrive(drive, *zeros);
        } else {
            // A worker started without the run's buffer (tests) makes its own.
            const platform::ZeroPages own(ZeroBlockSize);
            ZeroWholeDrive(drive, own);
        }
    });
    return drive.status.load() == DriveStatus::Done ? 1 : 0;
}

}  // namespace tarnwick
