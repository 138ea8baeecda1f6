// The status monitoring thread of a run, for every action.
#pragma once

#include "drives/DriveTable.h"
#include "jobs/write/MonitorView.h"

namespace tarnwick {

// Prepares one status line per selected drive, sets RunState Running, then
// every 500 ms shows progress and moves the bar; a worker's end wakes it at
// once for the drive's final line. When the last worker has ended it shows
// the banner, sets Idle and enables the controls. Only changes of a line
// reach the view.
void ProgressMonitor(DriveTable& table, unsigned total, bool bootOnly, MonitorView& view);

// The pass interval; tests shorten it.
void SetMonitorInterval(int milliseconds);

}  // namespace tarnwick
