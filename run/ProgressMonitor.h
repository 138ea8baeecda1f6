// The status monitoring thread of a run, for every action.
#pragma once

#include <cstdint>

#include "common/ProcessState.h"
#include "drives/DriveTable.h"
#include "run/MonitorView.h"

namespace tarnwick {

// Prepares one status line per selected drive, sets RunState Running, then
// every 500 ms shows progress and moves the bar; a worker's end wakes it at
// once for the drive's final line. When the last worker has ended it shows
// the banner, sets Idle and enables the controls. Only changes of a line
// reach the view.
void ProgressMonitor(DriveTable& table, unsigned total, bool bootOnly, MonitorView& view);

// How far a running drive's current step has come, as the monitor measures
// it: `bytes` of `whole` in `seconds` since the step began, at the counter
// reading `now`. For a drive Working or Verifying in a run of `action`.
struct DriveProgress {
    uint64_t bytes = 0;
    uint64_t whole = 0;
    float seconds = 0.0f;
};
DriveProgress MeasureDriveProgress(const DriveRecord& drive, ActionType action, DriveStatus status, int64_t now);

// The pass interval; tests shorten it.
void SetMonitorInterval(int milliseconds);

}  // namespace tarnwick
