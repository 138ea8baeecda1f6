// Label and file-system name of a partition, read with libblkid.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::platform {

struct VolumeInfo {
    std::string label;       // empty when it has none
    std::string fileSystem;  // "NTFS", "FAT32", "FAT", "exFAT", else libblkid's name
};

// Probes a /dev node (under the system root). A node with no recognisable
// file system gives empty texts. False with errno when it cannot be read.
bool ProbeVolume(const std::string& devicePath, VolumeInfo& info);

// What lies in `size` bytes of an open disk from `offset` (a partition, or
// the whole disk), named as ProbeVolume names it; read through the
// descriptor itself (O_DIRECT is set aside while libblkid reads). Empty
// texts when nothing is recognised; `ambiguous` when more than one file
// system claims the bytes. False with errno when they cannot be read.
bool ProbeVolumeAt(int fd, uint64_t offset, uint64_t size, VolumeInfo& info, bool& ambiguous);

// libblkid's TYPE (and VERSION for vfat) as the system names file systems.
std::string FileSystemName(const std::string& type, const std::string& version);

}  // namespace tarnwick::platform
