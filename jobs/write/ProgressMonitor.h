// The status monitoring thread of a run, for every action.
#pragma once

#include "drives/DriveTable.h"
#include "jobs/write/MonitorView.h"

namespace tarnwick {

// Prepares one status line per selected drive, sets RunState Running, then
// every 500 ms shows progress, moves the bar and notices ended workers; at the
// end shows the banner, sets Idle and enables the controls.
void ProgressMonitor(DriveTable& table, unsigned total, bool bootOnly, MonitorView& view);

// The pass interval; tests shorten it.
void SetMonitorInterval(int milliseconds);

}  // namespace tarnwick
