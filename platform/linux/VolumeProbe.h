// Label and file-system name of a partition, read with libblkid.
#pragma once

#include <string>

namespace tarnwick::platform {

struct VolumeInfo {
    std::string label;       // empty when it has none
    std::string fileSystem;  // "NTFS", "FAT32", "FAT", "exFAT", else libblkid's name
};

// Probes a /dev node (under the system root). A node with no recognisable
// file system gives empty texts. False with errno when it cannot be read.
bool ProbeVolume(const std::string& devicePath, VolumeInfo& info);

// libblkid's TYPE (and VERSION for vfat) as the system names file systems.
std::string FileSystemName(const std::string& type, const std::string& version);

}  // namespace tarnwick::platform
