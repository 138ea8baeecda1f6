/*
 * Asks libblkid for the label and type of a file system, either on a device node or in a byte
 * range of an open disk. Both probes follow the same path: create the probe, enable the superblock
 * search, run the safe probe, copy the values out as strings, then free the probe. Finding nothing
 * counts as success with empty texts.
 */
#include "platform/linux/VolumeProbe.h"

#include <blkid/blkid.h>

#include <cerrno>

#include "platform/linux/FdiskHandles.h"
#include "platform/linux/SysRoot.h"

namespace tarnwick::platform {

namespace {

// A value's reported length can include its terminating zero, which would otherwise stay in the
// string and upset comparisons such as type == "ntfs".
std::string Value(blkid_probe probe, const char* name) {
    const char* data = nullptr;
    size_t length = 0;
    if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || !data) return {};
    std::string text(data, length);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

}  // namespace

std::string FileSystemName(const std::string& type, const std::string& version) {
    if (type == "ntfs") return "NTFS";
    // Any other version, such as FAT16, becomes plain "FAT".
    if (type == "vfat") return version == "FAT32" ? "FAT32" : "FAT";
    if (type == "exfat") return "exFAT";
    return type;
}

bool ProbeVolume(const std::string& devicePath, VolumeInfo& info) {
    info = {};
    // Cleared so that a failure which sets no errno is told from a stale value and reported as
    // EIO.
    errno = 0;
    blkid_probe probe = blkid_new_probe_from_filename(SysPath(devicePath).c_str());
    if (!probe) {
        if (errno == 0) errno = EIO;
        return false;
    }
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
    int rc = blkid_do_safeprobe(probe);
    if (rc == 0) {
        info.label = Value(probe, "LABEL");
        info.fileSystem = FileSystemName(Value(probe, "TYPE"), Value(probe, "VERSION"));
    }
    // Saved first, because freeing the probe may change errno.
    int error = errno;
    blkid_free_probe(probe);
    if (rc < 0 && rc != -2) {  // -2: more than one file system claims it; nothing to name
        errno = error != 0 ? error : EIO;
        return false;
    }
    return true;
}

bool ProbeVolumeAt(int fd, uint64_t offset, uint64_t size, VolumeInfo& info, bool& ambiguous) {
    info = {};
    ambiguous = false;
    // Declared before the probe, so it stays in force until every return below.
    fdisk::BufferedIo buffered(fd);
    errno = 0;
    blkid_probe probe = blkid_new_probe();
    if (!probe) {
        if (errno == 0) errno = ENOMEM;
        return false;
    }
    if (blkid_probe_set_device(probe, fd, static_cast<blkid_loff_t>(offset), static_cast<blkid_loff_t>(size)) != 0) {
        const int error = errno != 0 ? errno : EIO;
        blkid_free_probe(probe);
        errno = error;
        return false;
    }
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
    const int rc = blkid_do_safeprobe(probe);
    if (rc == 0) {
        info.label = Value(probe, "LABEL");
        info.fileSystem = FileSystemName(Value(probe, "TYPE"), Value(probe, "VERSION"));
    }
    const int error = errno;
    blkid_free_probe(probe);
    // Ambiguity is still a successful read: the texts stay empty and the function returns true.
    if (rc == -2) ambiguous = true;
    if (rc < 0 && rc != -2) {
        errno = error != 0 ? error : EIO;
        return false;
    }
    return true;
}

}  // namespace tarnwick::platform
