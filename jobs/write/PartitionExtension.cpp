/*
 * Takes one drive through a fixed sequence: open it, make the kernel drop and take up its
 * partitions, close and reopen it, read the partition list, then enlarge the partition that starts
 * last and the NTFS volume in it. The steps share the record's driveHandle and one partition list,
 * and their order matters, as the list is read only after the kernel has reloaded the table. A
 * step that fails ends the run with 0, its reason left on the record. Nothing is grown until the
 * chosen partition is known to hold NTFS.
 */
#include "jobs/write/PartitionExtension.h"

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Text.h"
#include "drives/Discovery.h"
#include "jobs/frame/DriveOpening.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"
#include "platform/linux/NtfsResize.h"
#include "platform/linux/PartitionGrow.h"

namespace tarnwick {

namespace {

// Waited before the second try of a release or a reload, and in Run on either side of the reload.
constexpr auto Pause = std::chrono::milliseconds(1000);

// One object serves one call. It holds the caller's record by reference, so status, text and
// handle change in place and the record must outlive it.
class Extension {
public:
    explicit Extension(DriveRecord& drive) : drive_(drive) {}
    int Run();

private:
    const char* Name() const { return ShownName(drive_); }
    void SystemErrorLine(int error) const { LogSystemError(error, drive_.devicePath); }
    int Fail(const char* text);
    bool Open();
    bool Release();
    bool Reload();
    size_t ChooseLast() const;
    int Grow(const PartitionRecord& chosen, size_t index);
    int ExtendVolume(const PartitionRecord& chosen, int64_t newVolumeSectors);

    DriveRecord& drive_;
    // Filled once, after the reopening. Grow and ExtendVolume work on a reference into this
    // vector, so it must not change while they still use the entry.
    std::vector<PartitionRecord> partitions_;
};

// The volume as the user knows it here: where it is mounted, else its node.
std::string VolumeNameOf(const PartitionRecord& partition) {
    return Printable(partition.mountPoint.empty() ? partition.volumePath : partition.mountPoint);
}

// Returns 0 so that a caller can end with `return Fail(...)`. It must be the last thing a step
// does: the handle is closed, and clearing the list leaves any reference to the chosen partition
// dangling.
int Extension::Fail(const char* text) {
    drive_.SetStatus(DriveStatus::Failed, text);
    platform::CloseDevice(drive_.driveHandle);
    partitions_.clear();
    return 0;
}

// Opens the drive, checked to be the listed one. A drive that is gone or
// changed has been worded by the opening already.
bool Extension::Open() {
    switch (OpenDriveForJob(drive_)) {
        case DriveOpen::Opened: return true;
        case DriveOpen::Refused: return false;
        case DriveOpen::Failed: break;
    }
    // Only DriveOpen::Failed gets here. errno is passed on first, before the logging and closing
    // below can change it.
    SystemErrorLine(errno);
    LogWrite(LogNormal, "Error: Failed to open %s (%s) for write access.", Name(), Printable(drive_.devicePath).c_str());
    Fail("Extend Partition: Failed to open drive.");
    return false;
}

// The kernel lets go of the partitions it had of the drive before the write.
bool Extension::Release() {
    LogWrite(LogNormal, "Ejecting Media... Drive %s (Disk %u)", Name(), drive_.diskNumber);
    LogWrite(LogDebug, "Calling BLKFLSBUF, BLKPG_DEL_PARTITION...");
    // Two tries in all, with Pause between them. The first failure only warns; the second sets the
    // status and closes the handle through Fail.
    if (platform::ReleaseKernelPartitions(drive_.driveHandle)) return true;
    SystemErrorLine(errno);
    LogWrite(LogNormal, "Warning: Failed to eject media %s (Disk %u) on first attempt.", Name(), drive_.diskNumber);
    std::this_thread::sleep_for(Pause);
    LogWrite(LogNormal, "Retrying Ejecting Media... Drive %s (Disk %u)", Name(), drive_.diskNumber);
    if (platform::ReleaseKernelPartitions(drive_.driveHandle)) return true;
    SystemErrorLine(errno);
    LogWrite(LogNormal, "Warning: Failed to eject media %s (Disk %u) again. Aborting.", Name(), drive_.diskNumber);
    Fail("Extend Partition: Failed to eject media.");
    return false;
}

// The kernel takes up the partitions of the table that was written.
bool Extension::Reload() {
    LogWrite(LogNormal, "Reloading Media... Drive %s (Disk %u)", Name(), drive_.diskNumber);
    LogWrite(LogDebug, "Calling BLKRRPART, BLKPG_ADD_PARTITION...");
    if (platform::LoadKernelPartitions(drive_.driveHandle, drive_.devicePath)) return true;
    SystemErrorLine(errno);
    LogWrite(LogNormal, "Warning: Failed to reload media %s (Disk %u) on first attempt.", Name(), drive_.diskNumber);
    std::this_thread::sleep_for(Pause);
    LogWrite(LogNormal, "Retrying reload Media... Drive %s (Disk %u)", Name(), drive_.diskNumber);
    if (platform::LoadKernelPartitions(drive_.driveHandle, drive_.devicePath)) return true;
    SystemErrorLine(errno);
    LogWrite(LogNormal, "Warning: Failed to reload media %s (Disk %u) again. Aborting.", Name(), drive_.diskNumber);
    Fail("Extend Partition: Failed to reload media.");
    return false;
}

// The partition that starts last; the earlier one on equal offsets, entry 0
// when none starts after offset 0.
size_t Extension::ChooseLast() const {
    size_t chosen = 0;
    int64_t latest = 0;
    for (size_t i = 0; i < partitions_.size(); ++i) {
        // Table order need not be disk order: with offsets of 1 MiB, 500 MiB and 300 MiB, entry 1
        // is chosen.
        if (partitions_[i].partitionInfo.startingOffset > latest) {
            latest = partitions_[i].partitionInfo.startingOffset;
            chosen = i;
        }
    }
    return chosen;
}

// Grows the partition first and the volume after it, since the file system can only fill space its
// partition already has. Returns 1 or 0 as Run does; each 0 comes through Fail, with the handle
// already closed.
int Extension::Grow(const PartitionRecord& chosen, size_t index) {
    const PartitionInfo& info = chosen.partitionInfo;
    // Where the partition may end: the end of the drive; on a GPT disk the
    // end of its last usable sector, in front of the backup table, which is
    // first moved to the end of the drive where the image left it short.
    int64_t end = static_cast<int64_t>(drive_.diskSize);
    if (info.partitionStyle == PartitionStyle::Gpt) {
        LogWrite(LogDebug, "Moving the backup GPT of Drive %s (Disk %u) to the end of the drive.", Name(),
                 drive_.diskNumber);
        uint64_t usableEnd = 0;
        if (!platform::FitTableToDisk(drive_.driveHandle, drive_.devicePath, usableEnd)) {
            SystemErrorLine(errno);
            LogWrite(LogNormal, "Error: Failed to grow existing partition %s (%s).", Name(),
                     Printable(drive_.devicePath).c_str());
            return Fail("Extend Partition: Failed to grow partition.");
        }
        end = static_cast<int64_t>(usableEnd);
    }
    // For example, a partition of 104857600 bytes at offset 1048576 on an MBR disk of 1073741824
    // bytes can grow by 1073741824 - 105906176 = 967835648 bytes.
    const int64_t bytesToGrow = end - (info.startingOffset + info.partitionLength);
    LogWrite(LogDebug, "BytesToGrow %lld = [DiskSize %lld - (StartingOffet %lld + PartitionLength %lld)]",
             static_cast<long long>(bytesToGrow), static_cast<long long>(end),
             static_cast<long long>(info.startingOffset), static_cast<long long>(info.partitionLength));
    // A partition that already reaches the end skips only the table change. The volume step still
    // follows, as the file system may be smaller than its partition.
    if (bytesToGrow == 0) {
        LogWrite(LogDebug, "GrowPartition() - Partition (%d) on Drive %s (Disk %u) is already set to max size.",
                 static_cast<int>(index), Name(), drive_.diskNumber);
    } else {
        LogWrite(LogDebug, "Growing partition %u of %s by %lld bytes (libfdisk, BLKPG_RESIZE_PARTITION)...",
                 info.partitionNumber, Printable(drive_.devicePath).c_str(), static_cast<long long>(bytesToGrow));
        if (!platform::GrowPartition(drive_.driveHandle, drive_.devicePath, info.partitionNumber, bytesToGrow)) {
            SystemErrorLine(errno);
            LogWrite(LogNormal, "Error: Failed to grow existing partition %s (%s).", Name(),
                     Printable(drive_.devicePath).c_str());
            return Fail("Extend Partition: Failed to grow partition.");
        }
    }

    // `info` still holds the length read before the growth, so the growth is added here. With the
    // numbers above and 512-byte sectors: 1072693248 / 512 - 1 = 2095103.
    const int64_t newVolumeSectors =
        (info.partitionLength + bytesToGrow) / static_cast<int64_t>(drive_.bytesPerSector) - 1;
    LogWrite(LogDebug, "SectorsToGrow: %lld, Sector Size: %u", static_cast<long long>(newVolumeSectors),
             drive_.bytesPerSector);
    if (newVolumeSectors == 0) {
        LogWrite(LogNormal, "Volume %s on Drive %s (Disk %u) is already at maximum size.", VolumeNameOf(chosen).c_str(),
                 Name(), drive_.diskNumber);
        return 1;
    }
    return ExtendVolume(chosen, newVolumeSectors);
}

// ntfsresize is given the partition's size; the file system keeps the
// partition's last sector for its backup boot sector, as newVolumeSectors
// (the partition's sectors less one) says.
int Extension::ExtendVolume(const PartitionRecord& chosen, int64_t newVolumeSectors) {
    // Adding the sector back gives the partition's full size: 2095104 sectors of 512 bytes are
    // 1072693248 bytes. The cast comes before the multiplication, which is therefore done in 64
    // bits.
    const uint64_t partitionBytes = static_cast<uint64_t>(newVolumeSectors + 1) * drive_.bytesPerSector;
    LogWrite(LogDebug, "Running ntfsresize --size %llu %s", static_cast<unsigned long long>(partitionBytes),
             Printable(chosen.volumePath).c_str());
    platform::ToolResult result;
    const bool ran = platform::ResizeNtfs(chosen.volumePath, partitionBytes, result);
    // Saved at once, because reading and logging the tool's output below may overwrite errno.
    const int error = errno;
    // The tool's output goes to the debug log whether it succeeded or not, without its empty
    // lines, so a failure's explanation stands before the error line.
    std::istringstream output(result.output);
    for (std::string line; std::getline(output, line);)
        if (!line.empty()) LogText(LogDebug, Printable(line));
    // Two kinds of failure: the tool could not be run, which errno explains, or it ran and ended
    // badly, which its exit status explains.
    if (!ran || !result.Ok()) {
        if (!ran)
            SystemErrorLine(error);
        else
            LogWrite(LogDebug, "ntfsresize ended with exit status %d.", result.exitStatus);
        LogWrite(LogNormal, "Error: Failed to Extend Volume %s on Drive %s (Disk %u).",
                 Printable(chosen.volumePath).c_str(), Name(), drive_.diskNumber);
        return Fail("Extend Partition: Failed to extend volume.");
    }
    LogWrite(LogNormal, "Volume %s on Drive %s (Disk %u) extended.", VolumeNameOf(chosen).c_str(), Name(),
             drive_.diskNumber);
    return 1;
}

// Each early return leaves the cleaning up to the step that failed; only the successful path
// closes the handle and clears the list here.
int Extension::Run() {
    if (!Open()) return 0;
    if (!Release()) return 0;
    std::this_thread::sleep_for(Pause);
    if (!Reload()) return 0;

    // The handle used for the reload is given up, and the second Open checks again that this is
    // still the listed drive.
    platform::CloseDevice(drive_.driveHandle);
    std::this_thread::sleep_for(Pause);
    LogWrite(LogNormal, "Reopening handle to drive %s (Disk %u)", Name(), drive_.diskNumber);
    if (!Open()) return 0;

    // Zero is refused along with negative results: ChooseLast answers 0 for an empty list, and
    // indexing the list with it would then be out of range.
    if (ReadDrivePartitions(drive_, partitions_) <= 0) {
        LogWrite(LogNormal, "Error: Failed to get partition information on drive %s (disk %u).", Name(),
                 drive_.diskNumber);
        return Fail("Extend Partition: Failed to obtain partition info.");
    }
    const size_t index = ChooseLast();
    const PartitionRecord& chosen = partitions_[index];
    // A case-sensitive search for the text anywhere in the name. An empty name fails it too and is
    // logged as Unknown.
    if (chosen.fileSystem.find("NTFS") == std::string::npos) {
        LogWrite(LogNormal, "Drive %s (Disk %u) is of %s file system. Only NTFS file systems are currently supported.",
                 Name(), drive_.diskNumber, chosen.fileSystem.empty() ? "Unknown" : Printable(chosen.fileSystem).c_str());
        return Fail("Extend Partition: Not of NTFS file system.");
    }
    const int result = Grow(chosen, index);
    if (result == 0) return 0;
    platform::CloseDevice(drive_.driveHandle);
    partitions_.clear();
    return 1;
}

}  // namespace

int ExtendPartition(DriveRecord& drive) { return Extension(drive).Run(); }

}  // namespace tarnwick
