// The one store of what Tarnwick knows about the eligible drives and of the
// state of every job on them. Discovery fills it on the UI thread while no
// run is active; during a run each worker writes only its own record and the
// progress monitor reads them all.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/JobOptions.h"

namespace tarnwick {

inline constexpr int MaxDrives = 32;

enum class PartitionStyle : uint32_t { Mbr = 0, Gpt = 1, Raw = 2 };

enum class DriveStatus : int32_t {
    Waiting = 0,
    Working = 1,
    Verifying = 2,
    Extending = 3,
    Reformatting = 4,
    Done = 5,
    Failed = -1,
    Aborted = -2,
};

// What the check of a drive's real capacity found, once it ran.
enum class CapacityOutcome : int32_t { NotChecked = 0, Genuine = 1, Fake = 2, Failed = 3 };

inline bool IsFailure(DriveStatus status) {
    return status == DriveStatus::Failed || status == DriveStatus::Aborted;
}

// One entry of the drive's layout, as read from the disk.
struct PartitionInfo {
    PartitionStyle partitionStyle = PartitionStyle::Mbr;
    int64_t startingOffset = 0;   // bytes
    int64_t partitionLength = 0;  // bytes
    uint32_t partitionNumber = 0; // 1-based, as the kernel numbers the nodes
    // MBR entries
    uint8_t partitionType = 0;
    bool bootIndicator = false;
    // GPT entries
    std::string gptType;  // type GUID, text
    std::string gptId;    // unique GUID, text
    std::string gptName;
    uint64_t gptAttributes = 0;
};

// A device stacked on a partition (a loop device over it; a device-mapper
// target: LUKS, LVM; an md array), found through sysfs holders/, with the
// file system on it when it has one. It belongs to the drive as the
// partition does.
struct StackedVolume {
    std::string name;        // "dm-0", "loop7", "md0"
    std::string devicePath;  // its /dev node
    dev_t device = 0;        // major:minor
    std::string mountPoint;  // its first mount; empty when not mounted
    std::string volumeLabel;
    std::string fileSystem;
};

struct PartitionRecord {
    PartitionInfo partitionInfo;
    void* treeItem = nullptr;  // the partition's line in the drive tree (UI thread)
    int volumeHandle = -1;     // held while a job has taken the volume over
    // The volume on this partition. volumePath is the partition's device
    // node, set when the partition holds a file system (libblkid), mounted or
    // not; mountPoint is where it is mounted (the first mount in the mount
    // table), empty when it is not, shown where a drive letter would be.
    std::string volumePath;
    std::string mountPoint;
    dev_t volumeDevice = 0;  // major:minor of the partition node
    std::string volumeLabel;  // at most 15 characters
    std::string fileSystem;   // at most 15 characters, "NTFS" for NTFS
    std::vector<StackedVolume> stacked;  // devices stacked on this partition
};

// What discovery found of a drive: copyable, and the only part of a record
// that says which disk it is.
struct DriveIdentity {
    std::string devicePath;    // /dev node of the whole disk; empty: slot not in use
    std::string displayName;   // vendor, a blank, product
    std::string serialNumber;
    std::string usbPort;       // the USB port path in sysfs ("2-1.4.2"); empty when none
    uint64_t diskSize = 0;
    uint32_t diskNumber = 0;
    uint32_t bytesPerSector = 512;
    // The disk as discovery saw it: its device number (sysfs dev), checked
    // with diskSize and serialNumber when a job opens the drive, so that a job
    // never writes to another device that took the same /dev name since.
    dev_t diskDevice = 0;
    uint64_t diskSequence = 0;  // the kernel's diskseq of the disk; 0 when unknown
    bool readOnly = false;      // the kernel keeps writes off the disk (sysfs ro)
    PartitionStyle partitionStyle = PartitionStyle::Mbr;
    std::vector<PartitionRecord> partitions;
};

// What the run gives this drive's job, written by the set-up before its
// worker starts and only read after.
struct DriveJob {
    std::string imagePath;
    std::atomic<uint64_t> imageSize{0};  // may change while the worker runs (a stream whose size is learnt at its end)
    bool imageHasHeader = false;
    std::array<uint8_t, 512> imageHeader{};
    bool selected = false;
    // The run's options as they were when it started; imagePath and
    // verifyAfter are this drive's own (a numbered file, a verification
    // given up on a drive smaller than the image).
    JobOptions options;
    bool verifyAfter = false;
    // What the job's source adds to the drive's progress line while it is
    // the one holding the drive up (a download slower than the drives);
    // empty when it is not. Set by the set-up; safe to call from any thread.
    std::function<std::string()> sourceNote;
};

// What the worker does with the drive: its progress, its verdict, its
// handles and its thread.
struct DriveWork {
    std::atomic<uint64_t> imageBytes{0};
    std::atomic<uint64_t> driveBytes{0};
    std::atomic<int64_t> startTime{0};
    std::atomic<int64_t> verifyStartTime{0};
    std::atomic<int64_t> endTime{0};  // set by the worker when its transfer ends
    // What verification read back from the drive, as upper-case hexadecimal;
    // empty when it did not finish. Read by others once workerFinished is set.
    std::string verifiedMd5;
    std::string verifiedSha1;
    std::atomic<DriveStatus> status{DriveStatus::Waiting};
    std::atomic<CapacityOutcome> capacity{CapacityOutcome::NotChecked};
    // Written by the worker; read by others only once workerFinished is set
    // or no worker was started.
    std::string statusText;
    int driveHandle = -1;
    int imageHandle = -1;
    std::thread workerThread;                // joined by the progress monitor
    std::atomic<bool> workerFinished{false}; // set by the worker as its last act
};

// One slot of the table: a drive's identity, its job and its worker's work,
// side by side, and the drive's line in the tree.
struct DriveRecord : DriveIdentity, DriveJob, DriveWork {
    void* treeItem = nullptr;  // the drive's line in the drive tree

    DriveRecord() = default;
    DriveRecord(const DriveRecord&) = delete;
    DriveRecord& operator=(const DriveRecord&) = delete;

    DriveIdentity& Identity() { return *this; }
    const DriveIdentity& Identity() const { return *this; }
    uint32_t PartitionCount() const { return static_cast<uint32_t>(partitions.size()); }
    bool InUse() const { return !devicePath.empty(); }
    void SetStatus(DriveStatus value, std::string text);  // text cut to 63 characters
    void Clear();  // every field back to zero; the worker thread must be joined
};

struct DriveTable {
    std::array<DriveRecord, MaxDrives> records;
    void Clear();
};

// The drive's name in a log line or a message: its vendor and model, or its
// device path when it has neither (test drives, some cheap sticks).
inline const char* ShownName(const DriveIdentity& drive) {
    return drive.displayName.empty() ? drive.devicePath.c_str() : drive.displayName.c_str();
}

// The process-wide table.
extern DriveTable driveTable;

// An abort seen while the drive was worked on: level 1 "Drive %s (Disk
// %u):\ aborted by user." and `statusText`.
void AbortedByUser(DriveRecord& drive, const char* statusText = "User abort");

}  // namespace tarnwick
