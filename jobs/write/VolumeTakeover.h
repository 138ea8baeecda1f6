// Taking a drive's mounted volumes away from the system before a job writes
// to it, and giving them back afterwards.
#pragma once

#include "drives/DriveTable.h"

namespace tarnwick {

// For each partition with a volumePath: open it (volumeHandle), unmount it
// (20 tries, 500 ms apart, while busy), detach it by force when it stays
// busy, and hold it so that it is not mounted again. Returns 1 when every
// volume could be opened, 0 as soon as one cannot (those before stay held).
int LockAndDismountVolumes(DriveRecord& drive);

// Releases and closes every held volumeHandle; safe to call on every path.
void UnlockVolumes(DriveRecord& drive);

}  // namespace tarnwick
