// The whole disks the running system lives on: those holding /, /boot,
// /boot/efi, /usr, /home or an active swap area, followed to the disks
// underneath through device-mapper and md (slaves/), loop devices (their
// backing files, wherever those lie), overlay layers and every member of a
// multi-device btrfs.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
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

// A file by the device of its file system and its inode.
using FileId = std::pair<dev_t, ino_t>;

// What the same walk finds under a path or a disk: the whole disks, the
// block devices passed (their resolved sysfs folders) and the files passed
// (the backing files of loop devices).
struct Footing {
    std::set<std::string> disks;  // names as in /sys/block
    std::set<std::string> devices;
    std::set<FileId> files;
    // A disk's footing only: every file a write to it reaches, in part or
    // whole (`files` holds those it writes whole).
    std::set<FileId> touched;
};

// What a path lies on: everything under the file system that holds it (or
// the nearest existing folder above it), its partition and disk, the slaves
// of a mapped or md device, the file behind a loop device and on down, every
// member of a btrfs; for an anonymous number (btrfs, overlay), the file
// system mounted with it. `path` is a path of this machine; the backing
// files the kernel names are looked up under the system root.
Footing FootingOfPath(const std::string& path);

// What writing a whole disk overwrites: in `devices` and `files`, what it
// writes whole: the disk, the devices it is made of (slaves, the device or
// file behind a loop device); in `touched`, every file it writes to, also
// in part (the file that the file behind it lies in, when that is kept in a
// file-backed loop device in turn). A partition's disk is written in part
// and not listed. `device` is the disk's number, `devicePath` its /dev node,
// used when the number leads nowhere under the system root.
Footing FootingOfDisk(dev_t device, const std::string& devicePath);

}  // namespace tarnwick::platform
