// Zeroing the areas that describe a drive's partitions, a step of the zero
// job ("Boot Sector(s) Only") and of the reformat before its new table.
#pragma once

#include "drives/DriveTable.h"

namespace tarnwick {

// Zeroes the MBR sector and, on a GPT drive, both GPT areas. 1 when every
// read and write succeeded, 0 otherwise. driveHandle must be open.
int ZeroBootAreas(DriveRecord& drive);

}  // namespace tarnwick
