// Opening the drive a job was given. Every job that writes to a drive opens
// it here, so that a job only ever writes to the disk the user saw listed
// and confirmed: same device number, same disk sequence, same size and
// serial. A stick pulled and another plugged into the same /dev name, a loop
// number given a new file, a node that is no longer the disk: all are
// refused before anything is written.
#pragma once

#include "drives/DriveTable.h"

namespace tarnwick {

// The record's status text when the drive is not the one listed.
inline constexpr const char* DriveChangedText = "Drive changed since it was listed. Refresh drives.";

enum class DriveOpen {
    Opened,   // driveHandle is open, locked and is the listed drive
    Refused,  // the drive is gone or changed: logged, status and text set
    Failed,   // the open itself failed; errno says why, the caller words it
};

// Opens drive.devicePath for reading and writing past the page cache into
// drive.driveHandle, after checking that it is the listed drive.
DriveOpen OpenDriveForJob(DriveRecord& drive);

// The same checks, for a job that only reads the drive (Create): opens it
// O_RDONLY past the page cache, locked shared, its volumes left as they are.
DriveOpen OpenDriveForReading(DriveRecord& drive);

// The job's last word before it writes: its handle becomes an O_EXCL open
// of the whole disk, which the kernel refuses while anything else claims the
// disk or one of its partitions (a mount, swap, a mapping, another program's
// exclusive open). False with errno when refused; driveHandle then stays
// the plain open.
bool HoldDriveExclusive(DriveRecord& drive);

}  // namespace tarnwick
