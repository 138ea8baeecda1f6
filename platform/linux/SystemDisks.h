// The whole disks the running system lives on: those holding /, /boot,
// /boot/efi, /usr, /home or an active swap area, followed to the disks
// underneath through device-mapper and md (slaves/), loop devices (their
// backing files, wherever those lie), overlay layers and every member of a
// multi-device btrfs.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace tarnwick::platform {

// A file the system depends on whose disk could not be told: its path no
// longer leads to it (deleted, or its file system detached).
struct UnplacedFile {
    enum Kind { SwapArea, LoopFile } kind = SwapArea;
    std::string path;    // as the kernel names it
    std::string holder;  // LoopFile: the loop device ("loop0")
};

struct SystemDisks {
    std::set<std::string> disks;  // names as in /sys/block ("sda", "nvme0n1")
    std::vector<UnplacedFile> unplaced;
};

SystemDisks FindSystemDisks();

// The whole disks under one device number (major:minor): its own disk for a
// partition, the disks of its slaves for a mapped or md device, the disk of
// the file behind a loop device, every member of a btrfs; for an anonymous
// number (btrfs, overlay), the disks of the file system mounted with it.
void AddDisksOf(dev_t device, std::set<std::string>& disks);

}  // namespace tarnwick::platform
