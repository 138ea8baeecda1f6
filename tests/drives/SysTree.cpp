/*
 * Builds a fake system tree in a temporary folder and points the platform layer at it while the
 * object lives. Disk helpers stack: the USB one builds a path for the SCSI one, which, like the
 * virtual one, relies on a common step that writes the block folder and its links. Holder and
 * btrfs links resolve names through sys/class/block, so their devices must be added first. Mounts
 * and swaps are appended to files the constructor starts.
 */
#include "tests/drives/SysTree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/SysRoot.h"

namespace fs = std::filesystem;

namespace tarnwick::test {

namespace {

// The relative path from folder `from` to `to`, both under the same root.
std::string RelativeTo(const std::string& from, const std::string& to) {
    // Works on the text alone, so neither path has to exist: from "sys/block" to
    // "sys/devices/virtual/block/loop0" gives "../devices/virtual/block/loop0".
    return fs::path(to).lexically_relative(fs::path(from)).string();
}

}  // namespace

SysTree::SysTree() {
    for (const char* folder : {"sys/block", "sys/devices/virtual/block", "sys/dev/block", "sys/class/block", "dev",
                               "proc/self"})
        fs::create_directories(dir_ / folder);
    // The header must be in place before AddSwap, which only appends.
    WriteFile("proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
    WriteFile("proc/self/mountinfo", "");
    AddMount("0:22", "/proc", "proc", "proc");
    platform::SetSysRoot(dir_.Path());
}

SysTree::~SysTree() {
    // This body runs before dir_ is destroyed, so the root setting is changed while the tree still
    // exists.
    platform::SetSysRoot("");
    platform::SetTestDrives({});
}

void SysTree::WriteFile(const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(dir_ / relative).parent_path());
    // Truncation makes a second write to the same path replace the first.
    std::ofstream out(dir_ / relative, std::ios::binary | std::ios::trunc);
    out << text;
}

void SysTree::Link(const std::string& relative, const std::string& target) {
    fs::create_directories(fs::path(dir_ / relative).parent_path());
    // The target is stored as given and not checked. An existing link of that name makes this
    // throw, so a device name or number can be added only once.
    fs::create_symlink(target, dir_ / relative);
}

void SysTree::AddBlockFolder(const std::string& name, const std::string& blockFolder, const std::string& dev,
                             const std::vector<FakePartition>& partitions) {
    WriteFile(blockFolder + "/dev", dev + "\n");
    WriteFile(blockFolder + "/size", "0\n");
    Link("sys/block/" + name, RelativeTo("sys/block", blockFolder));
    Link("sys/dev/block/" + dev, RelativeTo("sys/dev/block", blockFolder));
    Link("sys/class/block/" + name, RelativeTo("sys/class/block", blockFolder));
    for (const auto& partition : partitions) {
        // A partition's folder lies inside its disk's folder. It gets links by number and by
        // class, but none in sys/block, which lists whole disks.
        const std::string folder = blockFolder + "/" + partition.name;
        WriteFile(folder + "/dev", partition.dev + "\n");
        WriteFile(folder + "/partition", std::to_string(partition.number) + "\n");
        Link("sys/dev/block/" + partition.dev, RelativeTo("sys/dev/block", folder));
        Link("sys/class/block/" + partition.name, RelativeTo("sys/class/block", folder));
    }
}

void SysTree::AddScsiDisk(const std::string& name, const std::string& deviceFolder, const std::string& dev,
                          const std::string& vendor, const std::string& model,
                          const std::vector<FakePartition>& partitions) {
    const std::string device = "sys/devices/" + deviceFolder;
    WriteFile(device + "/vendor", vendor + "\n");
    WriteFile(device + "/model", model + "\n");
    const std::string block = device + "/block/" + name;
    AddBlockFolder(name, block, dev, partitions);
    // As the kernel has it: .../3:0:0:0/block/sdb/device -> ../../../3:0:0:0
    Link(block + "/device", "../../../" + fs::path(device).filename().string());
}

void SysTree::AddUsbDisk(const std::string& name, const std::string& port, const std::string& dev,
                         const std::string& vendor, const std::string& model, const std::string& serial,
                         const std::vector<FakePartition>& partitions) {
    const std::string usb = "pci0000:00/0000:00:14.0/usb2/" + port;
    WriteFile("sys/devices/" + usb + "/idVendor", "0781\n");
    // With no serial the file is absent, not blank.
    if (!serial.empty()) WriteFile("sys/devices/" + usb + "/serial", serial + "\n");
    // A fresh host number for each USB disk keeps the SCSI addresses distinct. The first disk, on
    // port "2-1", ends in 2-1/2-1:1.0/host3/target3:0:0/3:0:0:0.
    const std::string h = std::to_string(nextHost_++);
    AddScsiDisk(name, usb + "/" + port + ":1.0/host" + h + "/target" + h + ":0:0/" + h + ":0:0:0", dev, vendor, model,
                partitions);
}

void SysTree::AddSlave(const std::string& holder, const std::string& slave) {
    // Resolving the class link finds the real folder for disks and partitions alike, and throws if
    // the device was not added.
    const std::string holderFolder = fs::canonical(dir_ / ("sys/class/block/" + holder)).string();
    const std::string slaveFolder = fs::canonical(dir_ / ("sys/class/block/" + slave)).string();
    fs::create_directories(holderFolder + "/slaves");
    // For holder dm-0 and slave loop0, both virtual, the link reads "../../loop0".
    fs::create_symlink(RelativeTo(holderFolder + "/slaves", slaveFolder), holderFolder + "/slaves/" + slave);
    fs::create_directories(slaveFolder + "/holders");
    fs::create_symlink(RelativeTo(slaveFolder + "/holders", holderFolder), slaveFolder + "/holders/" + holder);
}

void SysTree::AddBtrfs(const std::string& fsid, const std::vector<std::string>& members) {
    const std::string devices = dir_ / ("sys/fs/btrfs/" + fsid + "/devices");
    fs::create_directories(devices);
    for (const auto& member : members) {
        const std::string folder = fs::canonical(dir_ / ("sys/class/block/" + member)).string();
        fs::create_symlink(RelativeTo(devices, folder), devices + "/" + member);
    }
}

void SysTree::AddVirtualDisk(const std::string& name, const std::string& dev, const std::string& backingFile) {
    const std::string block = "sys/devices/virtual/block/" + name;
    AddBlockFolder(name, block, dev, {});
    // The loop folder exists only when there is a backing file.
    if (!backingFile.empty()) WriteFile(block + "/loop/backing_file", backingFile + "\n");
}

void SysTree::AddMount(const std::string& dev, const std::string& mountPoint, const std::string& fsType,
                       const std::string& source, const std::string& superOptions) {
    std::ofstream out(dir_ / "proc/self/mountinfo", std::ios::app);
    // The mount ID doubles as the peer group, while parent 1 and root "/" are fixed. The
    // constructor's call writes "30 1 0:22 / /proc rw,relatime shared:30 - proc proc rw".
    out << nextMountId_ << " 1 " << dev << " / " << mountPoint << " rw,relatime shared:" << nextMountId_ << " - "
        << fsType << " " << source << " " << superOptions << "\n";
    ++nextMountId_;
}

void SysTree::AddSwap(const std::string& node, const std::string& type) {
    std::ofstream out(dir_ / "proc/swaps", std::ios::app);
    out << node << "                               " << type << "\t1048572\t\t0\t\t-2\n";
}

void SysTree::MakeImage(const std::string& name, uint64_t size, const std::string& sfdiskScript) {
    const std::string path = dir_ / ("dev/" + name);
    // open makes no parent folders; the constructor has already made dev.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    // Extending the emptied file leaves a hole that reads as zeros, so a large image takes up
    // little disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    // The image is a regular file, so there is no kernel partition table to re-read or update.
    if (!sfdiskScript.empty()) RunOrFail({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path}, sfdiskScript);
}

}  // namespace tarnwick::test
