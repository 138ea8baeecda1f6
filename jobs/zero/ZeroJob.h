// The Zero action: whole drives in 25 MiB requests, or only their boot areas.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "drives/DriveTable.h"
#include "jobs/frame/BootAreas.h"
#include "jobs/frame/JobFrame.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

inline constexpr uint32_t ZeroBlockSize = 26'214'400;  // 25 MiB

// Starts one ZeroWorker per selected drive of the table; the workers wait for
// RunState Running. showError shows a message over the main window (UI thread).
// Sets RunState StartFailed when no worker could be started. The options'
// `bootOnly` zeroes only the boot areas; with `checkCapacity` each drive's
// real capacity is checked before it is zeroed.
void StartZeroJob(DriveTable& table, const JobOptions& options, const ShowErrorBox& showError);

// The worker of one drive; the record's status and statusText tell the
// outcome. `zeros` is the run's shared zero buffer (nullptr: its own).
int ZeroWorker(DriveRecord& drive, const platform::ZeroPages* zeros = nullptr);

}  // namespace tarnwick
