#include "platform/linux/SystemDisks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <fstream>
#include <sstream>

#include "platform/linux/MountTable.h"
#include "platform/linux/SysRoot.h"
#include "platform/linux/SysfsText.h"

namespace tarnwick::platform {

namespace {

constexpr std::array<const char*, 5> SystemMountPoints{"/", "/boot", "/boot/efi", "/usr", "/home"};

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// folder: the resolved sysfs folder of a disk or partition.
void AddDisksOfFolder(std::string folder, std::set<std::string>& disks, int depth) {
    if (folder.empty() || depth > 8) return;
    if (PathExists(folder + "/partition")) folder.erase(folder.rfind('/'));
    disks.insert(Basename(folder));
    for (const auto& slave : FolderNames(folder + "/slaves"))
        AddDisksOfFolder(RealPath(folder + "/slaves/" + slave), disks, depth + 1);
}

std::string SysDevFolder(dev_t device) {
    return RealPath(SysPath("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device))));
}

// The sysfs folder of a /dev path (under the system root): through its
// device number, or by its name in /sys/class/block. Empty when neither.
std::string FolderOfNode(const std::string& path) {
    if (path.rfind("/dev/", 0) != 0) return {};
    struct stat info;
    if (::stat(SysPath(path).c_str(), &info) == 0 && S_ISBLK(info.st_mode)) {
        std::string folder = SysDevFolder(info.st_rdev);
        if (!folder.empty()) return folder;
    }
    std::string resolved = RealPath(SysPath(path));
    std::string name = Basename(resolved.empty() ? path : resolved);
    return RealPath(SysPath("/sys/class/block/" + name));
}

}  // namespace

void AddDisksOf(dev_t device, std::set<std::string>& disks) { AddDisksOfFolder(SysDevFolder(device), disks, 0); }

std::set<std::string> SystemDiskNames() {
    std::set<std::string> disks;
    for (const auto& entry : ReadMountTable()) {
        bool system = false;
        for (const char* point : SystemMountPoints) system = system || entry.mountPoint == point;
        if (!system) continue;
        std::string folder = SysDevFolder(entry.device);
        // btrfs and the like report an anonymous device number: go by the source.
        if (folder.empty()) folder = FolderOfNode(entry.source);
        AddDisksOfFolder(folder, disks, 0);
    }
    std::ifstream swaps(SysPath("/proc/swaps"));
    std::string line;
    std::getline(swaps, line);  // the heading
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string name, type;
        if (!(fields >> name >> type)) continue;
        name = UnescapeOctal(name);
        if (type == "partition") {
            AddDisksOfFolder(FolderOfNode(name), disks, 0);
        } else {
            struct stat info;
            if (::stat(SysPath(name).c_str(), &info) == 0) AddDisksOf(info.st_dev, disks);
        }
    }
    return disks;
}

}  // namespace tarnwick::platform
