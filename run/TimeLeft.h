// A drive's time left while it works, from its own pace so far: what every
// front end shows beside a drive's progress.
#pragma once

#include <string>

#include "common/ProcessState.h"
#include "drives/DriveTable.h"

namespace tarnwick {

// Seconds left for the drive of this record, its verification after the
// transfer included; below 0 when it cannot be told yet (not working or
// verifying, nothing moved yet, or less than a second gone).
double DriveTimeLeft(const DriveRecord& drive, ActionType action);

// "1:23 left", "1:02:03 left" from an hour on; empty for a time below 0.
std::string DriveTimeLeftText(double seconds);

// A time as "1:23", "1:02:03" from an hour on (whole seconds, rounded);
// empty for a time below 0.
std::string DurationText(double seconds);

}  // namespace tarnwick
