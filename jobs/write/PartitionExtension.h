// Growing the last partition of a freshly written drive to the end of the
// drive, and the NTFS file system on it to fill the partition: the last step
// of a write with "Extend Partition (NTFS Only)" on.
#pragma once

#include "drives/DriveTable.h"

namespace tarnwick {

// Opens the drive itself (the caller holds no handle), makes the kernel take
// up the table that was written, re-reads the drive's partitions and grows
// the one that starts last when it holds NTFS: on an MBR disk to the end of
// the drive, on a GPT disk to its last usable sector once the backup table
// has been moved to the end of the drive. Returns 1 when the file system was
// grown (or already filled the partition), 0 on failure with `status`
// Failed and a statusText of its own; on success `status` is left alone.
// driveHandle is closed and cleared on every return. Runs on the drive's
// write worker thread and is not aborted once started.
int ExtendPartition(DriveRecord& drive);

}  // namespace tarnwick
