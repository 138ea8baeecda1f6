// Finding a USB disk again by the MBR signature a job gave it, after its new
// table has been written: the disk, what it says about itself, and the first
// partition the kernel has of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tarnwick::platform {

struct FoundDisk {
    std::string devicePath;  // the disk's /dev node
    dev_t device = 0;        // its major:minor
    int busType = 0;         // BusUsb
    int deviceType = 0;      // SCSI peripheral type (device/type); 0, a disk, when it has none
    std::string vendor;      // device/vendor, padding kept
    std::string model;       // device/model, padding kept
    std::string revision;    // device/rev
    std::string serial;
    // The kernel's partition 1 of the disk: its node and where it lies, in
    // bytes; an empty node when the kernel has none.
    std::string firstPartition;
    int64_t firstStart = 0;
    int64_t firstLength = 0;
};

// Called for a USB disk whose first sector cannot be read: its /dev node
// and errno.
using UnreadableDisk = std::function<void(const std::string& devicePath, int error)>;

// The first USB whole disk (the named test drives count as USB) in disk
// order whose MBR carries `signature`. False when none does; every USB disk
// that could not be read has been passed to `unreadable` on the way.
bool FindUsbDiskBySignature(uint32_t signature, FoundDisk& found, const UnreadableDisk& unreadable = {});

}  // namespace tarnwick::platform
