/*
 * Finds what is built on top of a block device by searching sysfs upwards, depth first. For each
 * device, Collect gathers its direct neighbours from holders/ and from the loop devices backed by
 * its node, then searches each new one in the same way. The one list `found` is shared by the
 * whole recursion and serves as both result and record of visits.
 */
#include "platform/linux/StackedDevices.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "platform/linux/SysRoot.h"
#include "platform/linux/SysfsText.h"

namespace tarnwick::platform {

namespace {

constexpr int MaxDepth = 8;

std::string DevFolder(dev_t device) {
    return SysPath("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)));
}

bool DeviceOfName(const std::string& name, dev_t& device) {
    std::string text;
    return ReadSysfsText(SysPath("/sys/class/block/" + name + "/dev"), text) && ParseDevNumber(text, device);
}

// Loop devices whose backing file is the node of `device`.
void AddLoopsOver(dev_t device, std::vector<StackedDevice>& direct) {
    for (const std::string& name : FolderNames(SysPath("/sys/block"))) {
        if (name.rfind("loop", 0) != 0) continue;
        std::string backing;
        // A loop device that is not set up has no backing file to read and is passed over.
        if (!ReadSysfsText(SysPath("/sys/block/" + name + "/loop/backing_file"), backing) || backing.empty())
            continue;
        struct stat info {};
        // The node is compared by the device number it stands for (st_rdev), not by path, so
        // another name for the same device matches too.
        if (::stat(SysPath(backing).c_str(), &info) != 0 || !S_ISBLK(info.st_mode) || info.st_rdev != device)
            continue;
        StackedDevice loop;
        loop.name = name;
        if (DeviceOfName(name, loop.device)) direct.push_back(loop);
    }
}

void Collect(dev_t device, int depth, std::vector<StackedDevice>& found) {
    // Bounds the recursion: devices at depth 8 are still recorded, but nothing is sought on top of
    // them.
    if (depth > MaxDepth) return;
    std::vector<StackedDevice> direct;
    for (const std::string& name : FolderNames(DevFolder(device) + "/holders")) {
        StackedDevice holder;
        holder.name = name;
        if (DeviceOfName(name, holder.device)) direct.push_back(holder);
    }
    AddLoopsOver(device, direct);
    for (StackedDevice& next : direct) {
        auto seen = std::find_if(found.begin(), found.end(),
                                 [&](const StackedDevice& d) { return d.device == next.device; });
        if (seen != found.end()) continue;
        next.depth = depth;
        // Added before the recursion, so that a device reached again by another way is skipped.
        found.push_back(next);
        Collect(next.device, depth + 1, found);
    }
}

}  // namespace

std::vector<StackedDevice> DevicesStackedOn(dev_t device) {
    std::vector<StackedDevice> found;
    if (device != 0) Collect(device, 1, found);
    return found;
}

}  // namespace tarnwick::platform
