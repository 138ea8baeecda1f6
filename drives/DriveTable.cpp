/*
 * Holds the process-wide drive table and the operations that record a job's outcome in a slot or
 * return slots to their unused state.
 */
#include "drives/DriveTable.h"

#include "common/Text.h"
#include "log/Log.h"

namespace tarnwick {

DriveTable driveTable;

void DriveRecord::SetStatus(DriveStatus value, std::string text) {
    // Text goes in before the atomic status, so a thread that sees the new status finds its text
    // already written.
    statusText = CutToFit(std::move(text), StatusTextCapacity);
    status.store(value);
}

void DriveRecord::Clear() {
    // The worker writes to this record, so its thread must end before any field is reset; this
    // blocks until it does.
    if (workerThread.joinable()) workerThread.join();
    // Emptying devicePath makes InUse() false, which frees the slot for discovery.
    Identity() = DriveIdentity{};
    imagePath.clear();
    imageSize = 0;
    imageHasHeader = false;
    imageHeader.fill(0);
    selected = false;
    options = JobOptions{};
    verifyAfter = false;
    sourceNote = nullptr;
    imageBytes = 0;
    driveBytes = 0;
    startTime = 0;
    verifyStartTime = 0;
    endTime = 0;
    verifiedMd5.clear();
    verifiedSha1.clear();
    status = DriveStatus::Waiting;
    capacity = CapacityOutcome::NotChecked;
    statusText.clear();
    // The handles are only forgotten here, not closed.
    driveHandle = -1;
    imageHandle = -1;
    workerFinished = false;
    treeItem = nullptr;
}

void AbortedByUser(DriveRecord& drive, const char* statusText) {
    LogWrite(LogNormal, "Drive %s (Disk %u):\\ aborted by user.", ShownName(drive), drive.diskNumber);
    drive.SetStatus(DriveStatus::Aborted, statusText);
}

void DriveTable::Clear() {
    for (auto& record : records) record.Clear();
}

}  // namespace tarnwick
