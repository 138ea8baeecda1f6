// Block devices stacked on another one: device-mapper targets (LUKS, LVM)
// and md arrays, which the kernel lists in sysfs holders/, and loop devices
// whose backing file is the device's node, which it does not list there.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnwick::platform {

struct StackedDevice {
    std::string name;  // as in /sys/block: "dm-0", "md0", "loop7"
    dev_t device = 0;  // major:minor
    int depth = 1;     // 1: directly on the device, 2: on one of those, ...
};

// Every device stacked on `device`, directly or through others, each once,
// outermost last: a device always comes after the one it is stacked on.
std::vector<StackedDevice> DevicesStackedOn(dev_t device);

}  // namespace tarnwick::platform
