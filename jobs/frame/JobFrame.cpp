/*
 * Runs each drive's work on a thread of its own and brackets it with the steps that claim and
 * release the drive. WorkerStart launches the threads and settles whether the run has started at
 * all. Inside a worker, WithDrive lets TakeDrive open, take over and check the drive, calls the
 * body only if all of that succeeded, and releases the drive in either case. OpenDriveForWriting
 * is the shorter way, without volume take-over or capacity check; after it the caller closes the
 * handle.
 */
#include "jobs/frame/JobFrame.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "jobs/frame/CapacityCheck.h"
#include "jobs/frame/DriveOpening.h"
#include "jobs/frame/VolumeTakeover.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

// The thread keeps a reference to `drive`, so the record must stay in place until the thread is
// joined. An earlier thread in workerThread must have been joined already: assigning over a
// joinable std::thread ends the process.
bool WorkerStart::Start(DriveRecord& drive, std::function<void()> body) {
    drive.workerFinished = false;
    try {
        drive.workerThread = std::thread([&drive, body = std::move(body)] {
            body();
            // Set before the signal, so that whoever wakes up finds the worker already marked as
            // finished.
            drive.workerFinished = true;
            SignalRunEvent();
        });
    } catch (const std::system_error& e) {
        LogText(LogDebug, FormatSystemError(e.code().value(), ""));
        std::string text = Format(texts_.noThreadCapacity, texts_.noThread, ShownName(drive), drive.diskNumber);
        LogText(LogNormal, text);
        if (showError_) showError_(text);
        drive.SetStatus(DriveStatus::Failed, texts_.noThreadStatus);
        return false;
    }
    ++started_;
    return true;
}

// Call it after the last Start. One started worker is enough for the run: with three drives and
// one failed thread it logs 2, and only the failed drive's record shows the failure.
void WorkerStart::Finish() const {
    if (started_ > 0) {
        LogText(LogNormal, Format(MessageCapacity, texts_.created, started_));
    } else {
        LogText(LogNormal, texts_.noneCreated);
        runState = RunState::StartFailed;
    }
}

// Both codes are needed: Linux answers a write to a read-only block device with EPERM, while EROFS
// is the usual code for read-only media and file systems.
bool WriteProtectedError(int error) { return error == EROFS || error == EPERM; }

void FailWriteProtected(DriveRecord& drive) {
    LogWrite(LogNormal, "Error: Drive %s (Disk %u) is write-protected.", Printable(ShownName(drive)).c_str(),
             drive.diskNumber);
    drive.SetStatus(DriveStatus::Failed, WriteProtectedText);
}

namespace {

// A drive to be written that the kernel keeps writes off: told before its
// volumes are touched.
bool RefusedAsWriteProtected(DriveRecord& drive) {
    // The flag dates from when the drive was listed, the handle tells the state now; either one is
    // enough to refuse.
    if (!drive.readOnly && !platform::HandleReadOnly(drive.driveHandle)) return false;
    FailWriteProtected(drive);
    return true;
}

void OpenFailed(DriveRecord& drive, int error, const std::string& line) {
    LogSystemError(error, drive.devicePath);
    LogText(LogNormal, line);
    drive.SetStatus(DriveStatus::Failed, "Failed to open drive.");
}

bool OpenDrive(DriveRecord& drive, const DriveTake& take) {
    const DriveOpen opened =
        take.access == DriveTake::Access::Read ? OpenDriveForReading(drive) : OpenDriveForJob(drive);
    switch (opened) {
        case DriveOpen::Opened: return true;
        case DriveOpen::Refused: return false;
        case DriveOpen::Failed: OpenFailed(drive, errno, take.openFailedLine); return false;
    }
    return false;
}

// The drive is the job's: taken over and checked as asked.
bool TakeDrive(DriveRecord& drive, const DriveTake& take) {
    if (!OpenDrive(drive, take)) return false;
    if (take.access == DriveTake::Access::Write && RefusedAsWriteProtected(drive)) return false;
    // The text doubles as the switch: null skips the take-over entirely.
    if (take.takeoverFailedStatus) {
        const int takeover = LockAndDismountVolumes(drive);
        if (takeover == TakeoverAborted) {
            if (take.aborted) take.aborted(drive);
            return false;
        }
        if (takeover != TakeoverDone) {
            drive.SetStatus(DriveStatus::Failed, take.takeoverFailedStatus);
            return false;
        }
    }
    // A failed check says why in the record; nothing of the job was done.
    if (!take.checkCapacity) return true;
    // Runs after the take-over because it writes markers, which must not land under a mounted file
    // system.
    const int capacity = CheckRealCapacity(drive);
    drive.capacity = capacity == CapacityGenuine ? CapacityOutcome::Genuine
                     : capacity == CapacityFake  ? CapacityOutcome::Fake
                                                 : CapacityOutcome::Failed;
    return capacity == CapacityGenuine;
}

}  // namespace

void WithDrive(DriveRecord& drive, const DriveTake& take, const std::function<void()>& body) {
    if (TakeDrive(drive, take)) body();
    UnlockVolumes(drive);
    platform::CloseDevice(drive.driveHandle);
}

bool OpenDriveForWriting(DriveRecord& drive, bool exclusive, const std::string& openFailedLine) {
    switch (OpenDriveForJob(drive)) {
        case DriveOpen::Opened:
            if (RefusedAsWriteProtected(drive)) {
                platform::CloseDevice(drive.driveHandle);
                return false;
            }
            if (!exclusive || HoldDriveExclusive(drive)) return true;
            break;
        case DriveOpen::Refused: return false;
        case DriveOpen::Failed: break;
    }
    // Reached by a failed open and by a refused exclusive hold. errno is saved first, since
    // closing the handle may overwrite it.
    const int error = errno;
    platform::CloseDevice(drive.driveHandle);
    OpenFailed(drive, error, openFailedLine);
    return false;
}

bool FlushDrive(DriveRecord& drive, const std::function<void(int error)>& failed) {
    const bool flushed = ::fsync(drive.driveHandle) == 0;
    // Saved before the clock is read, and meaningful only if the flush failed. The end time is
    // taken in both cases, so the flush counts towards the drive's time.
    const int error = errno;
    drive.endTime = CounterNow();
    if (flushed) return true;
    failed(error);
    return false;
}

}  // namespace tarnwick
