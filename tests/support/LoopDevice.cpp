/*
 * Drives losetup, partx, sfdisk and mount through Run to give a test a block device of its own.
 * Both constructors end in Attach, which sets device_, the path the other methods work on; it
 * stays empty when attaching fails, so Ok() comes first. Partition must precede MountPartition,
 * and mounts_ and attached_ tell the destructor what there is to undo.
 */
#include "tests/support/LoopDevice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace tarnwick::test {

std::string LoopDevicesUnavailable() {
    if (!IsRoot()) return "not running as root";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control";
    if (!HaveTool("losetup")) return "no losetup";
    return {};
}

LoopDevice::LoopDevice(uint64_t size, unsigned sectorSize, bool directIo) {
    file_ = dir_ / "disk.img";
    int fd = open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // ftruncate sets the length without writing data, which keeps the file sparse. A failure is
    // recorded with ADD_FAILURE, since a constructor cannot use the ASSERT macros.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ADD_FAILURE() << "cannot make backing file " << file_;
        if (fd >= 0) close(fd);
        return;
    }
    close(fd);
    Attach(file_, sectorSize, directIo);
}

// The backing file stays the caller's: it lies outside dir_, is not deleted here, and file_ is not
// set to it.
LoopDevice::LoopDevice(const std::string& backingFile, unsigned sectorSize, bool directIo, bool readOnly) {
    Attach(backingFile, sectorSize, directIo, readOnly);
}

void LoopDevice::Attach(const std::string& file, unsigned sectorSize, bool directIo, bool readOnly) {
    std::vector<std::string> argv{"losetup", "--find", "--show", "--sector-size", std::to_string(sectorSize)};
    if (directIo) argv.push_back("--direct-io=on");
    if (readOnly) argv.push_back("--read-only");
    argv.push_back(file);
    CommandResult result = Run(argv);
    if (result.exitCode != 0) {
        ADD_FAILURE() << "losetup failed: " << result.output;
        return;
    }
    // With --show losetup prints the device it chose; "/dev/loop7" is kept without its line end.
    device_ = result.output.substr(0, result.output.find('\n'));
    attached_ = true;
}

LoopDevice::~LoopDevice() {
    // Last mounted goes first, so a mount inside another is gone before the outer one; -l detaches
    // even a busy one. The backing file in dir_ is deleted only after this body, when the device
    // has been let go.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) Run({"umount", "-l", *it});
    if (!device_.empty() && attached_) {
        Run({"partx", "-d", device_});
        Run({"losetup", "-d", device_});
    }
}

void LoopDevice::Partition(const std::string& sfdiskScript) {
    RunOrFail({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", device_}, sfdiskScript);
    AddPartitionNodes();
}

void LoopDevice::AddPartitionNodes() {
    // Clears the old partitions, which would make adding the same numbers fail. The result is
    // ignored, as there may be none yet.
    Run({"partx", "-d", device_});
    RunOrFail({"partx", "-a", device_});
    // Waits for udev to finish with the new nodes; a machine without udevadm does not fail the
    // test.
    Run({"udevadm", "settle"});
}

void LoopDevice::RemovePartitionNodes() { Run({"partx", "-d", device_}); }

std::string LoopDevice::MountPartition(int number, const std::string& mountPoint) {
    std::filesystem::create_directories(mountPoint);
    RunOrFail({"mount", PartitionPath(number), mountPoint});
    mounts_.push_back(mountPoint);
    return mountPoint;
}

// Up to 20 tries, 50 ms apart, make about a second. When all fail, attached_ stays false and the
// destructor leaves the number alone.
bool LoopDevice::ReplaceBackingFile(const std::string& file) {
    Detach();
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (Run({"losetup", "--direct-io=on", device_, file}).exitCode == 0) {
            file_ = file;
            attached_ = true;
            return true;
        }
        usleep(50'000);  // the detach completes a moment later
    }
    return false;
}

void LoopDevice::Detach() {
    Run({"losetup", "-d", device_});
    attached_ = false;
    // losetup can return before the kernel has let the file go; the sysfs entry disappears once it
    // has. The wait gives up silently after 40 looks, about a second.
    for (int attempt = 0; attempt < 40; ++attempt) {
        struct stat info {};
        if (stat(("/sys/block/" + Name() + "/loop/backing_file").c_str(), &info) != 0) return;
        usleep(25'000);
    }
}

void LoopDevice::Fill(unsigned char byte) {
    int fd = open(device_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> block(1 << 20, byte);
    // The seek gives the device's size, which need not be a multiple of the block: 2.5 MiB is
    // written as 1, 1 and 0.5 MiB.
    off_t end = lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at < end; at += static_cast<off_t>(block.size())) {
        size_t n = static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(block.size())));
        ASSERT_EQ(pwrite(fd, block.data(), n, at), static_cast<ssize_t>(n));
    }
    // Pushes the bytes out of the page cache to the device before Fill returns.
    fsync(fd);
    close(fd);
}

}  // namespace tarnwick::test
