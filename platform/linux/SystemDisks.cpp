#include "platform/linux/SystemDisks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/MountTable.h"
#include "platform/linux/PathDevice.h"
#include "platform/linux/SysRoot.h"
#include "platform/linux/SysfsText.h"

namespace tarnwick::platform {

namespace {

constexpr std::array<const char*, 5> SystemMountPoints{"/", "/boot", "/boot/efi", "/usr", "/home"};
constexpr int MaxDepth = 16;
constexpr std::string_view Deleted = " (deleted)";

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool EndsWith(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string SysDevFolder(dev_t device) {
    return RealPath(SysPath("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device))));
}

// The sysfs folder of a /dev path (under the system root): through its
// device number, or by its name in /sys/class/block. Empty when neither.
std::string FolderOfNode(const std::string& path) {
    if (path.rfind("/dev/", 0) != 0) return {};
    struct stat info {};
    if (::stat(SysPath(path).c_str(), &info) == 0 && S_ISBLK(info.st_mode)) {
        std::string folder = SysDevFolder(info.st_rdev);
        if (!folder.empty()) return folder;
    }
    std::string resolved = RealPath(SysPath(path));
    std::string name = Basename(resolved.empty() ? path : resolved);
    return RealPath(SysPath("/sys/class/block/" + name));
}

// Walks from mounts, devices and files down to the whole disks under them,
// each mount and sysfs folder once. With a footing to fill it also notes
// the devices and files it passes; in the written mode only the devices a
// write to the start would overwrite whole (not past a partition's disk,
// not past a file).
class DiskWalk {
public:
    enum Mode { Everything, Written };

    DiskWalk(std::set<std::string>& disks, std::vector<UnplacedFile>* unplaced, Footing* footing = nullptr,
             Mode mode = Everything)
        : disks_(disks), unplaced_(unplaced), footing_(footing), mode_(mode), mounts_(ReadMountTable()) {}

    const std::vector<MountEntry>& Mounts() const { return mounts_; }

    void Mount(const MountEntry& entry, int depth = 0) {
        if (depth > MaxDepth || !seenMounts_.insert({&entry, Partial()}).second) return;
        std::string folder = SysDevFolder(entry.device);
        // btrfs and FUSE report an anonymous device number: go by the source.
        if (folder.empty()) folder = FolderOfNode(entry.source);
        Folder(folder, depth + 1);
        for (const std::string& layer : OverlayLayers(entry)) File(layer, nullptr, depth + 1);
    }

    void Device(dev_t device) {
        std::string folder = SysDevFolder(device);
        if (!folder.empty()) return Folder(folder, 0);
        for (const MountEntry& entry : mounts_)
            if (entry.device == device) Mount(entry);
    }

    // folder: the resolved sysfs folder of a block device.
    void Folder(const std::string& folder, int depth) {
        if (folder.empty() || depth > MaxDepth || !seenFolders_.insert({folder, Partial()}).second) return;
        if (footing_ && !Partial()) footing_->devices.insert(folder);
        const std::string name = Basename(folder);
        for (const std::string& member : BtrfsMembersWith(name)) Folder(member, depth + 1);
        if (PathExists(folder + "/partition")) {
            Partly([&] { Folder(folder.substr(0, folder.rfind('/')), depth + 1); });
            return;
        }
        disks_.insert(name);
        for (const auto& slave : FolderNames(folder + "/slaves"))
            Folder(RealPath(folder + "/slaves/" + slave), depth + 1);
        std::string backing;
        if (ReadSysfsText(folder + "/loop/backing_file", backing) && !backing.empty()) {
            UnplacedFile note{UnplacedFile::LoopFile, backing, name};
            if (backing.rfind("/dev/", 0) == 0 && !EndsWith(backing, Deleted)) {
                std::string node = FolderOfNode(backing);
                if (node.empty()) Note(note);
                Folder(node, depth + 1);
            } else {
                File(backing, &note, depth + 1);
            }
        }
    }

    // A file or folder of the machine: the disks of the file system that
    // holds it. `note`, when given, is kept when the path no longer leads
    // anywhere; the folder it names is still taken as the best guess.
    void File(const std::string& path, const UnplacedFile* note, int depth) {
        std::string wanted = path;
        const bool deleted = EndsWith(wanted, Deleted);
        if (deleted) wanted.resize(wanted.size() - Deleted.size());
        std::string place = deleted ? std::string() : RealPath(SysPath(wanted));
        if (place.empty()) {
            if (note) Note(*note);
            place = std::filesystem::path(wanted).lexically_normal().string();
        } else {
            // Files, not folders: an overlay's layers are folders that many
            // files share.
            struct stat info {};
            if (footing_ && ::stat(place.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
                if (!Partial()) footing_->files.insert({info.st_dev, info.st_ino});
                if (mode_ == Written) footing_->touched.insert({info.st_dev, info.st_ino});
            }
            if (!SysRoot().empty()) {
                // Back to a path of the machine the root describes.
                const std::string root = RealPath(SysRoot());
                if (!root.empty() && place.rfind(root + "/", 0) == 0) place.erase(0, root.size());
            }
        }
        if (const MountEntry* entry = MountOfPath(mounts_, place)) Partly([&] { Mount(*entry, depth); });
    }

    void Note(const UnplacedFile& note) {
        if (unplaced_) unplaced_->push_back(note);
    }

private:
    // Whether the walk is in the written mode and past what is written whole.
    bool Partial() const { return mode_ == Written && partial_; }

    // Runs `step` for what lies only partly under the walk's start.
    template <typename Step>
    void Partly(Step step) {
        const bool was = partial_;
        partial_ = true;
        step();
        partial_ = was;
    }

    // The sysfs folders of every member of the btrfs that `name` belongs to.
    std::vector<std::string> BtrfsMembersWith(const std::string& name) {
        std::vector<std::string> members;
        const std::string top = SysPath("/sys/fs/btrfs");
        for (const std::string& fsid : FolderNames(top)) {
            const std::string devices = top + "/" + fsid + "/devices";
            std::vector<std::string> names = FolderNames(devices);
            bool member = false;
            for (const auto& n : names) member = member || n == name;
            if (!member) continue;
            for (const auto& n : names) members.push_back(RealPath(devices + "/" + n));
        }
        return members;
    }

    std::set<std::string>& disks_;
    std::vector<UnplacedFile>* unplaced_;
    Footing* footing_;
    const Mode mode_;
    bool partial_ = false;
    std::vector<MountEntry> mounts_;
    std::set<std::pair<const MountEntry*, bool>> seenMounts_;
    std::set<std::pair<std::string, bool>> seenFolders_;
};

}  // namespace

Footing FootingOfPath(const std::string& path) {
    Footing footing;
    if (const dev_t device = DeviceOfPath(path))
        DiskWalk(footing.disks, nullptr, &footing, DiskWalk::Everything).Device(device);
    return footing;
}

Footing FootingOfDisk(dev_t device, const std::string& devicePath) {
    Footing footing;
    std::string folder = device ? SysDevFolder(device) : std::string();
    if (folder.empty()) folder = FolderOfNode(devicePath);
    DiskWalk(footing.disks, nullptr, &footing, DiskWalk::Written).Folder(folder, 0);
    return footing;
}

SystemDisks FindSystemDisks() {
    SystemDisks found;
    DiskWalk walk(found.disks, &found.unplaced);
    for (const auto& entry : walk.Mounts()) {
        bool system = false;
        for (const char* point : SystemMountPoints) system = system || entry.mountPoint == point;
        if (system) walk.Mount(entry);
    }
    std::ifstream swaps(SysPath("/proc/swaps"));
    std::string line;
    std::getline(swaps, line);  // the heading
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string name, type;
        if (!(fields >> name >> type)) continue;
        name = UnescapeOctal(name);
        const UnplacedFile note{UnplacedFile::SwapArea, name, {}};
        if (type == "partition") {
            std::string folder = FolderOfNode(name);
            if (folder.empty()) walk.Note(note);
            walk.Folder(folder, 0);
        } else {
            walk.File(name, &note, 0);
        }
    }
    return found;
}

}  // namespace tarnwick::platform
