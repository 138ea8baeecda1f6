#include "platform/linux/MountTable.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/linux/SysRoot.h"
#include "platform/linux/SysfsText.h"

namespace tarnwick::platform {

std::string UnescapeOctal(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool ParseMountInfoLine(const std::string& line, MountEntry& entry) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    std::istringstream in(line);
    std::string id, parent, majorMinor, root, mountPoint, options, field;
    if (!(in >> id >> parent >> majorMinor >> root >> mountPoint >> options)) return false;
    while (in >> field && field != "-") {
    }
    if (field != "-") return false;
    std::string fsType, source;
    if (!(in >> fsType)) return false;
    in >> source;
    std::string superOptions;
    in >> superOptions;
    unsigned major = 0, minor = 0;
    if (std::sscanf(majorMinor.c_str(), "%u:%u", &major, &minor) != 2) return false;
    entry.mountId = std::atoi(id.c_str());
    entry.parentId = std::atoi(parent.c_str());
    entry.device = makedev(major, minor);
    entry.root = UnescapeOctal(root);
    entry.mountPoint = UnescapeOctal(mountPoint);
    entry.fsType = fsType;
    entry.source = UnescapeOctal(source);
    entry.superOptions = superOptions;
    return true;
}

namespace {

// "/media/usb" holds "/media/usb" and "/media/usb/x", not "/media/usbx".
bool Holds(const std::string& mountPoint, const std::string& path) {
    if (mountPoint == "/") return !path.empty() && path[0] == '/';
    if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

// Splits at the characters `separator` that no backslash escapes; "\:"
// stands for a ':' inside a name.
std::vector<std::string> SplitEscaped(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == separator) {
            parts.back().push_back(separator);
            ++i;
        } else if (text[i] == separator) {
            parts.emplace_back();
        } else {
            parts.back().push_back(text[i]);
        }
    }
    return parts;
}

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool DeviceOfFolder(const std::string& folder, dev_t& device) {
    std::string text;
    return ReadSysfsText(folder + "/dev", text) && ParseDevNumber(text, device);
}

// The device of a /dev node (under the system root): its number when it is
// a block device, else the disk or partition of that name in sysfs.
dev_t NodeDevice(const std::string& node) {
    struct stat info {};
    if (::stat(SysPath(node).c_str(), &info) == 0 && S_ISBLK(info.st_mode)) return info.st_rdev;
    const std::string resolved = RealPath(SysPath(node));
    dev_t device = 0;
    DeviceOfFolder(SysPath("/sys/class/block/" + Basename(resolved.empty() ? node : resolved)), device);
    return device;
}

}  // namespace

std::vector<dev_t> DevicesOfMount(const MountEntry& entry) {
    std::vector<dev_t> devices;
    // A device number the kernel gives with a major number is the block
    // device the file system was mounted from; anonymous numbers all have
    // major 0.
    if (major(entry.device) != 0) {
        devices.push_back(entry.device);
        return devices;
    }
    // Of the file systems with an anonymous number only btrfs stands on
    // block devices, and only root mounts it. Any other one's source is
    // free text: a FUSE server, a user's through fusermount included, names
    // its mount as it likes ("fsname=/dev/sdb1").
    if (entry.fsType != "btrfs" || entry.source.rfind("/dev/", 0) != 0) return devices;
    const dev_t source = NodeDevice(entry.source);
    if (source == 0) return devices;
    // The source must be a member of a btrfs the kernel has.
    const std::string name = Basename(RealPath(
        SysPath("/sys/dev/block/" + std::to_string(major(source)) + ":" + std::to_string(minor(source)))));
    const std::string top = SysPath("/sys/fs/btrfs");
    for (const std::string& fsid : FolderNames(top)) {
        const std::string folder = top + "/" + fsid + "/devices";
        const std::vector<std::string> members = FolderNames(folder);
        if (name.empty() || std::find(members.begin(), members.end(), name) == members.end()) continue;
        devices.push_back(source);
        for (const std::string& member : members) {
            dev_t device = 0;
            if (member != name && DeviceOfFolder(folder + "/" + member, device)) devices.push_back(device);
        }
        break;
    }
    return devices;
}

std::vector<const MountEntry*> MountsOfDevice(const std::vector<MountEntry>& table, dev_t device) {
    std::vector<const MountEntry*> mounts;
    for (const MountEntry& entry : table) {
        const std::vector<dev_t> devices = DevicesOfMount(entry);
        if (std::find(devices.begin(), devices.end(), device) != devices.end()) mounts.push_back(&entry);
    }
    return mounts;
}

const MountEntry* MountOfPath(const std::vector<MountEntry>& table, const std::string& path) {
    const MountEntry* best = nullptr;
    for (const MountEntry& entry : table) {
        if (!Holds(entry.mountPoint, path)) continue;
        if (!best || entry.mountPoint.size() > best->mountPoint.size()) {
            best = &entry;
            continue;
        }
        if (entry.mountPoint.size() < best->mountPoint.size()) continue;
        // The same point: the later mount covers the earlier one, unless the
        // one found so far is mounted on it.
        if (best->parentId != entry.mountId) best = &entry;
    }
    return best;
}

std::vector<std::string> OverlayLayers(const MountEntry& entry) {
    std::vector<std::string> layers;
    if (entry.fsType != "overlay") return layers;
    // Commas and blanks inside a folder name are octal escapes, so the
    // options split at every comma.
    for (const std::string& option : SplitEscaped(entry.superOptions, ',')) {
        const size_t equals = option.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = option.substr(0, equals);
        if (key != "lowerdir" && key != "lowerdir+" && key != "upperdir" && key != "workdir" && key != "datadir+")
            continue;
        for (const std::string& folder : SplitEscaped(UnescapeOctal(option.substr(equals + 1)), ':'))
            if (!folder.empty()) layers.push_back(folder);
    }
    return layers;
}

std::vector<MountEntry> ReadMountTable() {
    std::vector<MountEntry> table;
    std::ifstream in(SysPath("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(in, line)) {
        MountEntry entry;
        if (ParseMountInfoLine(line, entry)) table.push_back(std::move(entry));
    }
    return table;
}

}  // namespace tarnwick::platform
