#include "drives/PathOverlap.h"

#include <set>

#include "platform/linux/DiskEnumeration.h"
#include "platform/linux/PathDevice.h"
#include "platform/linux/SystemDisks.h"

namespace tarnwick {

bool PathLiesOnDrive(const std::string& path, const DriveRecord& drive) {
    dev_t device = platform::DeviceOfPath(path);
    if (device == 0) return false;
    for (const auto& partition : drive.partitions) {
        if (!partition.volumePath.empty() && partition.volumeDevice == device) return true;
        for (const auto& stacked : partition.stacked)
            if (stacked.device == device) return true;
    }
    // Anything further down: a file system on a loop file that lies on the
    // drive, a btrfs with a member there, an overlay with a layer there.
    std::set<std::string> disks;
    platform::AddDisksOf(device, disks);
    return disks.count(platform::DiskNameOf(drive.devicePath)) != 0;
}

}  // namespace tarnwick
