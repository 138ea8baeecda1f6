#include "drives/PathOverlap.h"

#include <sys/stat.h>

#include "platform/linux/DiskEnumeration.h"
#include "platform/linux/PathDevice.h"
#include "platform/linux/SystemDisks.h"

namespace tarnwick {

namespace {

template <typename Set>
bool Meet(const Set& one, const Set& other) {
    for (const auto& item : one)
        if (other.count(item) != 0) return true;
    return false;
}

}  // namespace

bool PathLiesOnDrive(const std::string& path, const DriveRecord& drive) {
    const dev_t device = platform::DeviceOfPath(path);
    for (const auto& partition : drive.partitions) {
        if (device == 0) break;
        if (!partition.volumePath.empty() && partition.volumeDevice == device) return true;
        for (const auto& stacked : partition.stacked)
            if (stacked.device == device) return true;
    }
    // Anything further down: a file system on a loop file that lies on the
    // drive, a btrfs with a member there, an overlay with a layer there.
    const platform::Footing under = platform::FootingOfPath(path);
    if (under.disks.count(platform::DiskNameOf(drive.devicePath)) != 0) return true;
    // And what a write to the drive reaches, for a loop device: the path is
    // a file the write reaches (the file behind it, or the file that one
    // lies in), or lies in a file or on a device the write covers whole (a
    // file system kept in the file behind it).
    const platform::Footing written = platform::FootingOfDisk(drive.diskDevice, drive.devicePath);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && written.touched.count({info.st_dev, info.st_ino}) != 0) return true;
    return Meet(under.files, written.files) || Meet(under.devices, written.devices);
}

}  // namespace tarnwick
