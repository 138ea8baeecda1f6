// Taking a drive away from the system before a job writes to it, and giving
// it back afterwards.
#pragma once

#include "drives/DriveTable.h"

namespace tarnwick {

// Results of LockAndDismountVolumes.
inline constexpr int TakeoverDone = 1;
inline constexpr int TakeoverRefused = 0;
inline constexpr int TakeoverAborted = -1;

// Takes over every file system on the drive as it is now: the mount table
// and the kernel's partitions of the disk are read afresh, devices stacked on
// them (loop, device-mapper, md) included. Each of them is unmounted (20
// tries, 500 ms apart, while busy), then, when still busy, stopped and
// detached by force, innermost mount first; then the job's driveHandle
// becomes an exclusive open of the whole disk, so that nothing mounts a
// partition while the job runs.
//
// TakeoverDone: the drive is the job's. TakeoverRefused: something on the
// drive could not be taken over (logged; the job must not write).
// TakeoverAborted: the run was aborted during the clean unmount tries, and
// nothing was shut down or detached.
int LockAndDismountVolumes(DriveRecord& drive);

// Releases every volumeHandle still held; safe to call on every path.
void UnlockVolumes(DriveRecord& drive);

}  // namespace tarnwick
