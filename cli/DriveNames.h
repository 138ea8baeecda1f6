// The drives a command line names, found among the eligible ones.
#pragma once

#include <string>
#include <vector>

#include "drives/DriveTable.h"

namespace tarnwick::cli {

// Marks `selected` on the drives of `table` that `names` stand for (device
// paths or disk numbers), or on every drive with `all`. Anything that is not
// an eligible drive (a partition, a file, another disk) is refused by name:
// the text to show, with no drive selected. Empty when all is well.
std::string SelectNamedDrives(DriveTable& table, const std::vector<std::string>& names, bool all);

}  // namespace tarnwick::cli
