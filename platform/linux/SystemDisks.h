// The whole disks the running system lives on: those holding /, /boot,
// /boot/efi, /usr, /home or an active swap area, followed through
// device-mapper and md to the disks underneath.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace tarnwick::platform {

// Names as in /sys/block ("sda", "nvme0n1").
std::set<std::string> SystemDiskNames();

// The whole disks under one block device (major:minor): its own disk for a
// partition, the disks of its slaves for a mapped or md device.
void AddDisksOf(dev_t device, std::set<std::string>& disks);

}  // namespace tarnwick::platform
