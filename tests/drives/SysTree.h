// A small machine description on disk, laid out as the kernel lays out
// /sys, /dev and /proc (relative links and all), for discovery to run on
// through the system-root setting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/Commands.h"

namespace tarnwick::test {

struct FakePartition {
    std::string name;  // "sdb1"
    std::string dev;   // "8:17"
    int number;
};

class SysTree {
public:
    SysTree();
    ~SysTree();
    const std::string& Root() const { return dir_.Path(); }
    std::string operator/(const std::string& relative) const { return dir_ / relative; }

    // A SCSI disk under sys/devices/<deviceFolder> (the SCSI device,
    // e.g. ".../host3/target3:0:0/3:0:0:0"), with vendor and model files.
    void AddScsiDisk(const std::string& name, const std::string& deviceFolder, const std::string& dev,
                     const std::string& vendor, const std::string& model,
                     const std::vector<FakePartition>& partitions = {});
    // A disk with no device behind it (sys/devices/virtual/block/<name>);
    // backingFile non-empty makes it an attached loop device.
    void AddVirtualDisk(const std::string& name, const std::string& dev, const std::string& backingFile = {});
    // A USB disk: the SCSI disk of a USB mass-storage device on port
    // `port` ("2-1"), with idVendor and, when not empty, serial.
    void AddUsbDisk(const std::string& name, const std::string& port, const std::string& dev,
                    const std::string& vendor, const std::string& model, const std::string& serial,
                    const std::vector<FakePartition>& partitions = {});
    // holder/slaves/<slave> -> the slave's folder and slave/holders/<holder>
    // -> the holder's folder, as device-mapper and md have them.
    void AddSlave(const std::string& holder, const std::string& slave);
    // sys/fs/btrfs/<fsid>/devices/<member> -> each member's folder.
    void AddBtrfs(const std::string& fsid, const std::vector<std::string>& members);
    // Writes a file under the root, folders made as needed.
    void WriteFile(const std::string& relative, const std::string& text);
    // Appends a /proc/self/mountinfo line for device dev mounted at point.
    // mountPoint and superOptions are written as they stand (escape them as
    // mountinfo does where a test needs it).
    void AddMount(const std::string& dev, const std::string& mountPoint, const std::string& fsType,
                  const std::string& source, const std::string& superOptions = "rw");
    void AddSwap(const std::string& node, const std::string& type = "partition");
    // dev/<name>: a sparse file of `size` bytes; `sfdiskScript`, when given,
    // is written on it with sfdisk.
    void MakeImage(const std::string& name, uint64_t size, const std::string& sfdiskScript = {});

private:
    void AddBlockFolder(const std::string& name, const std::string& blockFolder, const std::string& dev,
                        const std::vector<FakePartition>& partitions);
    void Link(const std::string& relative, const std::string& target);
    TempDir dir_;
    int nextMountId_ = 30;
    int nextHost_ = 3;
};

}  // namespace tarnwick::test
