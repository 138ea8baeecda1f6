// The wait of every job's worker for its run to start.
#pragma once

#include "drives/DriveTable.h"

namespace tarnwick {

// Waits until RunState is Running, woken by every change of it (and looking
// at least every 500 ms). False when the worker must leave without touching
// anything, the record then saying why: Aborting gives level 1 "<abortedLine>"
// (a format with the drive's display name and disk number) and "User
// aborted."; StartFailed, a run that could not be started, gives "Run not
// started." (nobody aborted it).
bool WaitForRun(DriveRecord& drive, const char* abortedLine);

}  // namespace tarnwick
