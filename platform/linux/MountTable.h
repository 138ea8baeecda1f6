// The mount table of this process (/proc/self/mountinfo under the root).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnwick::platform {

struct MountEntry {
    int mountId = 0;         // the kernel's id of this mount
    int parentId = 0;        // the mount it sits on: its parent, or the mount it covers
    dev_t device = 0;        // major:minor of the mounted block device
    std::string root;        // the mount's root inside the file system
    std::string mountPoint;  // unescaped
    std::string fsType;
    std::string source;
    std::string superOptions;  // the file system's own options (overlay layers, say)
};

// Empty when the table cannot be read; errno tells why.
std::vector<MountEntry> ReadMountTable();
// Undoes the \ooo escapes of blanks, tabs, newlines and backslashes that
// mountinfo and /proc/swaps write.
std::string UnescapeOctal(const std::string& field);

// One mountinfo line; false when it is not one.
bool ParseMountInfoLine(const std::string& line, MountEntry& entry);

// The mount that holds `path` (absolute, symbolic links resolved): the one
// whose mount point is the longest leading part of it; of mounts on the same
// point, the one on top. Null when none is (no "/" in the table).
const MountEntry* MountOfPath(const std::vector<MountEntry>& table, const std::string& path);

// The block devices a mount stands on: its own device number where the
// kernel gives a block device's; for a btrfs (an anonymous number) the
// device of its source node, when that is a member of a btrfs the kernel
// has, and every other member. Empty for mounts of no block device, and for
// every mount whose source is only a name its maker chose (FUSE, tmpfs and
// the like): never taken for a mount of the device it names.
std::vector<dev_t> DevicesOfMount(const MountEntry& entry);

// Every mount of `device`, in table order, the ones of a multi-device file
// system mounted through another member included.
std::vector<const MountEntry*> MountsOfDevice(const std::vector<MountEntry>& table, dev_t device);

// The folders an overlay mount is made of (lower layers, upper layer, work
// folder), from its super options; empty for any other mount.
std::vector<std::string> OverlayLayers(const MountEntry& entry);

}  // namespace tarnwick::platform
