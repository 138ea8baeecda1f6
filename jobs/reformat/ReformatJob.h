// The Reformat action: each selected drive gets a fresh MBR table with one
// partition over the whole drive, formatted NTFS.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "drives/DriveTable.h"
#include "jobs/frame/JobFrame.h"

namespace tarnwick {

inline constexpr const char* FormatLabel = "Tarnwick";
inline constexpr uint32_t FormatClusterBytes = 4096;
// The signature of the empty table that first initialises the disk; the
// table with the partition then carries the drive's own new signature.
inline constexpr uint32_t InitialDiskSignature = 2222;
// The type the new entry is written with, and the one it says once the
// partition holds its NTFS file system.
inline constexpr uint8_t NewPartitionType = 0x0B;
inline constexpr uint8_t NtfsPartitionType = 0x07;

// A random (version 4) GUID; its first field is a reformatted drive's new
// MBR signature, by which the drive is found again once its new table is in.
struct DiskGuid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};
};
DiskGuid NewDiskGuid();

// Starts one ReformatWorker per selected drive of the table; the workers
// wait for RunState Running. showError shows a message over the main window
// (UI thread). Sets RunState StartFailed when no worker could be started.
// With the options' `checkCapacity` each drive's real capacity is checked once it is
// taken over, before its boot areas are cleared.
void StartReformatJob(DriveTable& table, const JobOptions& options, const ShowErrorBox& showError);

// The worker of one drive: 1 when the drive was reformatted (status Done),
// else 0; the record's status and statusText tell the outcome.
int ReformatWorker(DriveRecord& drive);

// The second half of the worker: finds the drive again by `guid`'s first
// field among the USB disks and formats its first partition NTFS, polled
// every 500 ms and ended when the run is aborted. Sets the record's status.
void FormatNewDisk(DriveRecord& drive, const DiskGuid& guid);

}  // namespace tarnwick
