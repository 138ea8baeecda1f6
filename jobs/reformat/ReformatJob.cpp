// The Reformat action: one worker per selected drive. Each clears the boot
// areas, initialises the disk with an empty MBR table, writes the table of
// one partition from the second sector to one sector before the end, makes
// the kernel take it up, and hands over to the format (NewDiskFormat.cpp).
#include "jobs/reformat/ReformatJob.h"

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "jobs/frame/JobFrame.h"
#include "jobs/frame/BootAreas.h"
#include "jobs/frame/RunWait.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"
#include "platform/linux/DiskSearch.h"
#include "platform/linux/NewDiskTable.h"
#include "platform/linux/PartitionGrow.h"

namespace tarnwick {

namespace {

constexpr auto SettlePause = std::chrono::milliseconds(1000);

const char* Name(const DriveRecord& drive) { return ShownName(drive); }

// Opens the listed drive; `exclusive` also holds the whole disk O_EXCL, so
// that nothing claims a partition while the new table goes in.
bool OpenDrive(DriveRecord& drive, bool exclusive) {
    return OpenDriveForWriting(
        drive, exclusive,
        Format(MessageCapacity, "Error: Failed to open %s (Disk %u) for write access.", Name(drive), drive.diskNumber));
}

// The kernel's partitions of the drive made to match the table now on it;
// a failure is only a system-error line.
void UpdateProperties(DriveRecord& drive) {
    LogWrite(LogDebug, "Calling BLKRRPART, BLKPG on Drive %s (Disk %u).", Name(drive), drive.diskNumber);
    if (!platform::LoadKernelPartitions(drive.driveHandle, drive.devicePath)) LogSystemError(errno, drive.devicePath);
}

// A signature that no USB disk carries now, so that the disk found by it
// after the new table is in can only be this drive.
DiskGuid UnusedDiskGuid() {
    for (;;) {
        DiskGuid guid = NewDiskGuid();
        platform::FoundDisk found;
        if (guid.data1 != 0 && !platform::FindUsbDiskBySignature(guid.data1, found)) return guid;
    }
}

// The new table: initialised empty, then the one partition; false with
// the record's status set when the drive cannot take it.
bool WriteNewLayout(DriveRecord& drive, const DiskGuid& guid) {
    LogWrite(LogDebug, "Calling fdisk_create_disklabel on Drive %s (Disk %u).", Name(drive), drive.diskNumber);
    if (!platform::CreateEmptyMbr(drive.driveHandle, drive.devicePath, InitialDiskSignature)) {
        LogSystemError(errno, drive.devicePath);
        LogWrite(LogNormal, "Error: Failed to initialize drive %s (Disk %u) before formatting.", Name(drive),
                 drive.diskNumber);
        drive.SetStatus(DriveStatus::Failed, "Format failed. Failed to initialize disk.");
        return false;
    }
    UpdateProperties(drive);

    // The partition starts at the drive's second sector, not on a 1 MiB
    // boundary, and ends one sector before the end of the drive.
    const uint64_t sector = drive.bytesPerSector;
    platform::MbrEntry entry;
    entry.startSector = 1;
    entry.sectorCount = drive.diskSize / sector - 2;
    entry.type = NewPartitionType;
    LogWrite(LogDebug, "Calling fdisk_write_disklabel on Drive %s (Disk %u).", Name(drive), drive.diskNumber);
    if (drive.diskSize < 3 * sector ||
        !platform::WriteOnePartitionMbr(drive.driveHandle, drive.devicePath, guid.data1, entry)) {
        LogSystemError(drive.diskSize < 3 * sector ? ERANGE : errno, drive.devicePath);
        LogWrite(LogNormal, "Error: Failed to set drive layout on Drive %s (Disk %u).", Name(drive), drive.diskNumber);
        drive.SetStatus(DriveStatus::Failed, "Format failed. Failed to set drive layout.");
        return false;
    }
    UpdateProperties(drive);
    return true;
}

}  // namespace

DiskGuid NewDiskGuid() {
    std::random_device random;
    std::uniform_int_distribution<uint32_t> word;
    uint8_t bytes[16];
    for (int i = 0; i < 16; i += 4) {
        const uint32_t value = word(random);
        for (int j = 0; j < 4; ++j) bytes[i + j] = static_cast<uint8_t>(value >> (8 * j));
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    DiskGuid guid;
    guid.data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                 static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    guid.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
    return guid;
}

void StartReformatJob(DriveTable& table, const JobOptions& options, const ShowErrorBox& showError) {
    static const WorkerTexts texts{"Error - Cound not create Format thread for %s (Disk %u).", MessageCapacity,
                                   "Could not Format thread.", "Created %u Format Threads. Reformat Starting Soon...",
                                   "Error: No Format Threads Created. Aborting..."};
    WorkerStart workers(texts, showError);
    for (DriveRecord& drive : table.records) {
        if (!drive.selected || !drive.InUse()) continue;
        drive.options = options;
        workers.Start(drive, [&drive] { ReformatWorker(drive); });
    }
    workers.Finish();
}

int ReformatWorker(DriveRecord& drive) {
    if (!WaitForRun(drive, "Format %s (Disk %u) aborted by user.")) return 0;

    LogWrite(LogNormal, "Format drive called on %s (Disk %u)", Name(drive), drive.diskNumber);
    drive.SetStatus(DriveStatus::Reformatting, "");
    drive.startTime = CounterNow();

    DriveTake take;
    take.openFailedLine =
        Format(MessageCapacity, "Error: Failed to open %s (Disk %u) for write access.", Name(drive), drive.diskNumber);
    take.takeoverFailedStatus = "Failed to Lock & Dismount Volume(s).";
    take.aborted = [](DriveRecord& aborted) {
        LogWrite(LogNormal, "Format %s (Disk %u) aborted by user.", Name(aborted), aborted.diskNumber);
        aborted.SetStatus(DriveStatus::Aborted, "User aborted.");
    };
    take.checkCapacity = drive.options.checkCapacity;
    bool cleared = false;
    WithDrive(drive, take, [&] {
        cleared = true;
        if (!ZeroBootAreas(drive)) {
            LogWrite(LogNormal, "Warning: Failed to clear MBR before formatting.");
            // Only a warning here, whatever the zeroing wrote into the record.
            drive.SetStatus(DriveStatus::Reformatting, "");
        }
    });
    if (!cleared) return 0;

    // The drive is let go of for a moment, then taken again for the table.
    std::this_thread::sleep_for(SettlePause);
    if (!OpenDrive(drive, true)) return 0;

    const DiskGuid guid = UnusedDiskGuid();
    if (!WriteNewLayout(drive, guid)) {
        platform::CloseDevice(drive.driveHandle);
        return 0;
    }

    // From here the drive is reached by its new signature only.
    std::this_thread::sleep_for(SettlePause);
    platform::CloseDevice(drive.driveHandle);
    std::this_thread::sleep_for(SettlePause);

    FormatNewDisk(drive, guid);
    platform::CloseDevice(drive.driveHandle);
    return drive.status.load() == DriveStatus::Done ? 1 : 0;
}

}  // namespace tarnwick
