#include "platform/linux/DiskSearch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/linux/DiskEnumeration.h"
#include "platform/linux/DiskIdentity.h"
#include "platform/linux/NewDiskTable.h"
#include "platform/linux/SysRoot.h"
#include "platform/linux/SysfsText.h"

namespace tarnwick::platform {

namespace {

constexpr int64_t KernelSector = 512;  // sysfs counts in 512-byte units

bool IsTestDrive(const std::string& disk) {
    for (const auto& drive : TestDrives())
        if (DiskNameOf(drive) == disk) return true;
    return false;
}

bool ReadNumber(const std::string& path, int64_t& value) {
    std::ifstream in(path);
    return static_cast<bool>(in >> value);
}

// The signature in the disk's first sector, read past the page cache: the
// new table was written through another descriptor.
bool SignatureOf(const std::string& devicePath, uint32_t& signature, int& error) {
    const int fd = ::open(SysPath(devicePath).c_str(), O_RDONLY | O_DIRECT | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    const bool read = ReadMbrSignature(fd, signature);
    error = errno;
    ::close(fd);
    return read;
}

void DescribeFound(const std::string& disk, FoundDisk& found) {
    const std::string block = SysPath("/sys/block/" + disk);
    DiskStrings strings;
    QueryDiskStrings(disk, strings);
    found.vendor = strings.vendor;
    found.model = strings.model;
    found.serial = strings.serial;
    ReadSysfsText(block + "/device/rev", found.revision);
    std::string type;
    if (ReadSysfsText(block + "/device/type", type)) found.deviceType = std::atoi(type.c_str());
    for (const PartitionNode& partition : ListPartitionNodes(disk)) {
        if (partition.number != 1) continue;
        int64_t start = 0, size = 0;
        const std::string folder = block + "/" + partition.name;
        if (!ReadNumber(folder + "/start", start) || !ReadNumber(folder + "/size", size)) continue;
        found.firstPartition = "/dev/" + partition.name;
        found.firstStart = start * KernelSector;
        found.firstLength = size * KernelSector;
    }
}

}  // namespace

bool FindUsbDiskBySignature(uint32_t signature, FoundDisk& found, const UnreadableDisk& unreadable) {
    found = {};
    for (const std::string& disk : ListWholeDisks()) {
        int busType = BusUnknown;
        if (!QueryBusType(disk, busType)) continue;  // gone meanwhile
        if (IsTestDrive(disk)) busType = BusUsb;
        if (busType != BusUsb) continue;
        const std::string devicePath = "/dev/" + disk;
        uint32_t onDisk = 0;
        int error = 0;
        if (!SignatureOf(devicePath, onDisk, error)) {
            // A disk without an MBR is simply not the one looked for.
            if (error != EINVAL && unreadable) unreadable(devicePath, error);
            continue;
        }
        if (onDisk != signature) continue;
        found.devicePath = devicePath;
        found.busType = busType;
        DiskDeviceOf(disk, found.device);
        DescribeFound(disk, found);
        return true;
    }
    return false;
}

}  // namespace tarnwick::platform
