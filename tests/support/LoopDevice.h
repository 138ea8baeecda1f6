// Real loop devices over sparse files for tests that need block devices.
// Everything a fixture sets up (loop device, partitions, mounts) is torn down
// at destruction, also when the test fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/Commands.h"

namespace tarnwick::test {

// Why loop-device tests cannot run here; empty when they can.
std::string LoopDevicesUnavailable();

// Skips the current test with the reason when loop devices cannot be used.
#define TARNWICK_REQUIRE_LOOP()                                                       \
    do {                                                                             \
        std::string reason__ = ::tarnwick::test::LoopDevicesUnavailable();           \
        if (!reason__.empty()) GTEST_SKIP() << "needs root and loop devices: " << reason__; \
    } while (0)

class LoopDevice {
public:
    // A loop device over a new sparse file of `size` bytes.
    LoopDevice(uint64_t size, unsigned sectorSize = 512, bool directIo = true);
    // A loop device over an existing file (a FUSE file, say); with
    // `readOnly`, attached read-only (losetup -r).
    explicit LoopDevice(const std::string& backingFile, unsigned sectorSize = 512, bool directIo = true,
                        bool readOnly = false);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& Path() const { return device_; }        // /dev/loopN
    std::string Name() const { return device_.substr(5); }      // loopN
    std::string PartitionPath(int number) const { return device_ + "p" + std::to_string(number); }
    bool Ok() const { return !device_.empty(); }

    // Writes a layout with sfdisk (its script syntax), then makes the kernel's
    // partition nodes with partx, since the kernel here parses no tables.
    void Partition(const std::string& sfdiskScript);
    // Makes the kernel's partitions match the table on the disk again.
    void AddPartitionNodes();
    void RemovePartitionNodes();
    // Mounts one partition (already holding a file system); unmounted at destruction.
    std::string MountPartition(int number, const std::string& mountPoint);
    void Fill(unsigned char byte);
    // Detaches the device and attaches `file` to the same loop number, as
    // when another stick takes the /dev name of a pulled one. False when
    // the number was taken by someone else in between.
    bool ReplaceBackingFile(const std::string& file);
    // Detaches the device now (the number stays, with nothing behind it).
    void Detach();
    const std::string& BackingFile() const { return file_; }

private:
    void Attach(const std::string& file, unsigned sectorSize, bool directIo, bool readOnly = false);
    TempDir dir_;
    std::string file_;
    std::string device_;
    std::vector<std::string> mounts_;
    bool attached_ = false;  // a detached number may be someone else's now
};

}  // namespace tarnwick::test
