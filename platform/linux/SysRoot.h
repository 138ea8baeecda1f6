// Every /sys, /dev and /proc path of the Linux layer is built from one root,
// "/" unless TARNWICK_SYSROOT names another, so that discovery can run on
// small trees that tests build.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::platform {

// The root in force ("" for "/"), read once from TARNWICK_SYSROOT.
const std::string& SysRoot();
// Tests change the root without restarting the process.
void SetSysRoot(std::string root);

// "/sys/block" -> "<root>/sys/block".
std::string SysPath(const std::string& absolute);

// Whole-disk devices named in TARNWICK_TEST_DRIVES (colon-separated /dev
// paths) count as eligible USB drives, and discovery then looks at no other
// disk. A testing aid; empty normally.
const std::vector<std::string>& TestDrives();
void SetTestDrives(std::vector<std::string> drives);

}  // namespace tarnwick::platform
