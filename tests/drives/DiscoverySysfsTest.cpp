// Discovery on machine descriptions built under a temporary root: which
// disks enter the table, in which slot and number, with which texts, and
// what the log says about each.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "drives/Discovery.h"
#include "drives/DriveTable.h"
#include "drives/DriveText.h"
#include "drives/PathOverlap.h"
#include "platform/linux/DiskEnumeration.h"
#include "platform/linux/DiskIdentity.h"
#include "platform/linux/SysRoot.h"
#include "platform/linux/VolumeProbe.h"
#include "tests/drives/LogCapture.h"
#include "tests/drives/SysTree.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;
// One NTFS partition of 15,000,000,000 bytes from sector 2048.
const char* const StickLayout = "label: dos\nstart=2048, size=29296875, type=7\n";
constexpr uint64_t StickSize = 2048 * 512 + 15'000'000'000ull;
const char* const OnePartition = "label: dos\nstart=2048, type=83\n";

bool HaveImageTools() { return HaveTool("sfdisk") && HaveTool("mkntfs"); }

// A laptop with a SATA disk, a file-backed loop device, unattached loop and
// memory disks, and a SanDisk stick mounted at /media/usb.
class MachineTree : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveImageTools()) GTEST_SKIP() << "needs sfdisk and mkntfs";
        tree.AddScsiDisk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "8:0", "ATA     ",
                         "Samsung SSD 860 ", {{"sda1", "8:1", 1}});
        tree.MakeImage("sda", 64 * MiB, OnePartition);
        tree.AddUsbDisk("sdb", "2-1", "8:16", "SanDisk ", "Cruzer Blade    ", "4C530001", {{"sdb1", "8:17", 1}});
        tree.MakeImage("sdb", StickSize, StickLayout);
        tree.MakeImage("sdb1", 8 * MiB);
        RunOrFail({"mkntfs", "-F", "-f", "-q", "-L", "DATA", tree / "dev/sdb1"});
        tree.AddMount("8:17", "/media/usb", "ntfs3", "/dev/sdb1");
        tree.AddVirtualDisk("loop0", "7:0");
        tree.AddVirtualDisk("loop1", "7:1", "/var/lib/images/disk.img");
        tree.MakeImage("loop1", 4 * MiB);
        tree.AddVirtualDisk("zram0", "252:0");
        tree.AddVirtualDisk("ram0", "1:0");
    }
    void TearDown() override { driveTable.Clear(); }

    SysTree tree;
};

TEST_F(MachineTree, UsbStickEntersFirstSlotWithItsTexts) {
    LogCapture log;
    DiscoverDrives();

    // Only the physical disks are numbered: sda 0 and sdb 1; the loop
    // devices, zram0 and ram0 take no number and are not looked at.
    const DriveRecord& stick = driveTable.records[0];
    ASSERT_TRUE(stick.InUse());
    EXPECT_FALSE(driveTable.records[1].InUse());
    EXPECT_EQ(stick.devicePath, "/dev/sdb");
    EXPECT_EQ(stick.diskNumber, 1u);
    EXPECT_EQ(stick.diskDevice, makedev(8, 16));
    EXPECT_EQ(stick.displayName, "SanDisk  Cruzer Blade    ");
    EXPECT_EQ(stick.serialNumber, "4C530001");
    EXPECT_EQ(stick.diskSize, StickSize);
    EXPECT_EQ(stick.bytesPerSector, 512u);
    EXPECT_EQ(stick.partitionStyle, PartitionStyle::Mbr);
    ASSERT_EQ(stick.PartitionCount(), 1u);

    const PartitionRecord& partition = stick.partitions[0];
    EXPECT_EQ(partition.partitionInfo.startingOffset, 1'048'576);
    EXPECT_EQ(partition.partitionInfo.partitionLength, 15'000'000'000);
    EXPECT_EQ(partition.partitionInfo.partitionType, 0x07);
    EXPECT_EQ(partition.partitionInfo.partitionNumber, 1u);
    EXPECT_EQ(partition.volumePath, "/dev/sdb1");
    EXPECT_EQ(partition.volumeDevice, makedev(8, 17));
    EXPECT_EQ(partition.volumeLabel, "DATA");
    EXPECT_EQ(partition.fileSystem, "NTFS");

    EXPECT_EQ(DriveText(stick),
              "SanDisk Cruzer Blade (Serial: 4C530001 Disk: 1, Part. Type: MBR, Size: 14.0 GB, Volumes: /media/usb)");
    EXPECT_EQ(PartitionText(partition), "/media/usb Label: DATA, FileSystem: NTFS, Size: 14.0 GB");

    EXPECT_EQ(log.Lines().front(), "Getting list of eligible removable USB drives...");
    EXPECT_TRUE(log.Has("/dev/sda Not Added. Not of USB Device Type. Device Type 11"));
    for (const char* name : {"loop0", "loop1", "zram0", "ram0"})
        EXPECT_FALSE(log.Has(std::string("Opening handle to /dev/") + name));
    const std::vector<std::string> expected{
        "Opening handle to /dev/sdb",
        "Calling IOCTL_STORAGE_QUERY_PROPERTY X1...",
        "Calling IOCTL_STORAGE_QUERY_PROPERTY X2...",
        "Calling IOCTL_DISK_GET_DRIVE_LAYOUT_EX...",
        "Found 4 partitions on /dev/sdb",
        "Getting Info on Partition /dev/sdb(0)",
        "Getting Info on Partition /dev/sdb(1)",
        "Getting Info on Partition /dev/sdb(2)",
        "Getting Info on Partition /dev/sdb(3)",
        "Calling IOCTL_DISK_GET_DRIVE_GEOMETRY_EX...",
        "   Adding eligible USB Drive [SanDisk  Cruzer Blade    ] to list.",
        "Mapping Volumes to Drives/Partitions.",
        "Inspecting Volume /dev/sdb1",
    };
    EXPECT_EQ(log.From("Opening handle to /dev/sdb", "Opening handle to "), expected);
}

TEST_F(MachineTree, OnlyOutcomesReachThePaneOutsideDebugMode) {
    LogCapture log(false);
    DiscoverDrives();
    const std::vector<std::string> expected{"Getting list of eligible removable USB drives...",
                                            "   Adding eligible USB Drive [SanDisk  Cruzer Blade    ] to list."};
    EXPECT_EQ(log.Lines(), expected);
}

TEST_F(MachineTree, SecondDiscoveryStartsFromAClearedTable) {
    DiscoverDrives();
    driveTable.records[0].statusText = "left from a job";
    driveTable.records[0].partitions[0].treeItem = &tree;
    driveTable.records[5].devicePath = "/dev/stale";
    DiscoverDrives();
    EXPECT_EQ(driveTable.records[0].devicePath, "/dev/sdb");
    EXPECT_TRUE(driveTable.records[0].statusText.empty());
    EXPECT_EQ(driveTable.records[0].partitions[0].treeItem, nullptr);
    EXPECT_FALSE(driveTable.records[5].InUse());
}

// Every way a disk stays out, each with the last line of its probe.
TEST_F(MachineTree, IneligibleDisksAreLeftOutWithTheirReason) {
    tree.AddUsbDisk("sdd", "2-3", "8:48", "Generic ", "Card Reader     ", "", {{"sdd1", "8:49", 1}});
    tree.MakeImage("sdd", 0);  // no medium
    tree.AddUsbDisk("sde", "2-4", "8:64", "Samsung ", "T7              ", "S5", {{"sde1", "8:65", 1}});
    tree.MakeImage("sde", 64 * MiB, OnePartition);
    tree.AddMount("8:65", "/", "ext4", "/dev/sde1");
    tree.AddUsbDisk("sdf", "2-5", "8:80", "WD      ", "Elements        ", "", {{"sdf2", "8:82", 2}});
    tree.MakeImage("sdf", 64 * MiB, OnePartition);
    tree.MakeImage("sdf2", 0);
    tree.AddSwap("/dev/sdf2");
    tree.AddUsbDisk("sdg", "2-6", "8:96", "Gone    ", "Away            ", "");  // no /dev node
    tree.AddUsbDisk("sdh", "2-7", "8:112", "Intenso ", "Speed Line      ", "", {{"sdh1", "8:113", 1}});
    tree.MakeImage("sdh", 64 * MiB, OnePartition);
    tree.AddVirtualDisk("dm-0", "254:0");  // LVM on sdh1, mounted at /home
    tree.MakeImage("dm-0", 4 * MiB);
    tree.AddSlave("dm-0", "sdh1");
    tree.AddMount("254:0", "/home", "ext4", "/dev/mapper/vg-home");

    LogCapture log;
    DiscoverDrives();

    const struct {
        const char* device;
        std::vector<std::string> tail;
    } cases[] = {
        {"/dev/sdd", {"Calling IOCTL_DISK_GET_DRIVE_GEOMETRY_EX...", "   Skipped - Unable to determine size of /dev/sdd."}},
        {"/dev/sde", {"/dev/sde Not Added. Holds the running system."}},
        {"/dev/sdf", {"/dev/sdf Not Added. Holds the running system."}},
        {"/dev/sdg", {"ERROR:  Failed with error code 2: No such file or directory"}},
        {"/dev/sdh", {"/dev/sdh Not Added. Holds the running system."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        std::vector<std::string> probe = log.From(std::string("Opening handle to ") + c.device, "Opening handle to ");
        probe.erase(std::find(probe.begin(), probe.end(), "Mapping Volumes to Drives/Partitions."), probe.end());
        ASSERT_GE(probe.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(probe.end() - static_cast<long>(c.tail.size()), probe.end()), c.tail);
    }
    EXPECT_EQ(log.From("Opening handle to /dev/sdg", "Opening handle to ").size(), 2u);
    EXPECT_FALSE(log.Has("Opening handle to /dev/dm-0"));

    // dm-0 takes no number, so the stick is number 1 and alone in slot 0.
    EXPECT_EQ(driveTable.records[0].devicePath, "/dev/sdb");
    EXPECT_EQ(driveTable.records[0].diskNumber, 1u);
    EXPECT_FALSE(driveTable.records[1].InUse());
}

// Blank drives, one without a table and one with a table of empty slots,
// are listed with their style and no partition lines: Zero leaves drives so,
// new sticks come so, and both can be written and reformatted.
TEST_F(MachineTree, BlankDrivesAreListed) {
    tree.AddUsbDisk("sdc", "2-2", "8:32", "Generic ", "Flash Disk      ", "");
    tree.MakeImage("sdc", 4 * MiB);  // no table
    tree.AddUsbDisk("sdi", "2-8", "8:128", "Generic ", "Blank           ", "");
    tree.MakeImage("sdi", 4 * MiB, "label: dos\n");  // a table with four empty slots

    LogCapture log;
    DiscoverDrives();

    ASSERT_EQ(driveTable.records[1].devicePath, "/dev/sdc");
    ASSERT_EQ(driveTable.records[2].devicePath, "/dev/sdi");
    EXPECT_EQ(driveTable.records[1].partitionStyle, PartitionStyle::Raw);
    EXPECT_EQ(driveTable.records[2].partitionStyle, PartitionStyle::Mbr);
    for (int slot : {1, 2}) EXPECT_EQ(driveTable.records[slot].PartitionCount(), 0u) << slot;
    EXPECT_NE(DriveText(driveTable.records[1]).find("Part. Type: RAW, Size: 0.0 GB, Volumes: )"), std::string::npos)
        << DriveText(driveTable.records[1]);
    EXPECT_NE(DriveText(driveTable.records[2]).find("Part. Type: MBR,"), std::string::npos);
    EXPECT_TRUE(log.Has("   No Partitions found on /dev/sdc; listed as a blank drive."));
    EXPECT_TRUE(log.Has("   Adding eligible USB Drive [" + driveTable.records[1].displayName + "] to list."));
}

// After a run: the drives still there are passed over and keep their
// records; a drive that went, or whose disk is another now, is no longer
// listed; an arrival takes a free slot and a number no kept drive holds.
TEST_F(MachineTree, ArrivalsTakeFreeSlotsBesideTheDrivesKept) {
    tree.AddUsbDisk("sdc", "2-2", "8:32", "Generic ", "Second          ", "SECOND");
    tree.MakeImage("sdc", 4 * MiB, OnePartition);
    DiscoverDrives();
    ASSERT_EQ(driveTable.records[0].devicePath, "/dev/sdb");
    ASSERT_EQ(driveTable.records[1].devicePath, "/dev/sdc");
    EXPECT_EQ(driveTable.records[1].diskNumber, 2u);
    for (int slot : {0, 1}) EXPECT_TRUE(StillListed(driveTable.records[slot])) << slot;
    DriveRecord& kept = driveTable.records[1];
    kept.SetStatus(DriveStatus::Done, "");
    kept.treeItem = &tree;

    // sdb pulled, sdd plugged in: sdd is third in the kernel's list now,
    // the number the kept sdc was listed with.
    std::filesystem::remove(tree / "sys/block/sdb");
    EXPECT_FALSE(StillListed(driveTable.records[0]));
    EXPECT_TRUE(StillListed(kept));
    driveTable.records[0].Clear();
    tree.AddUsbDisk("sdd", "2-3", "8:48", "Generic ", "Arrived         ", "ARRIVED");
    tree.MakeImage("sdd", 4 * MiB, OnePartition);

    LogCapture log;
    const std::vector<size_t> added = DiscoverArrivedDrives([](const std::string& disk) { return disk == "sdc"; });
    EXPECT_EQ(added, std::vector<size_t>{0});
    EXPECT_EQ(driveTable.records[0].devicePath, "/dev/sdd");
    EXPECT_EQ(driveTable.records[0].diskNumber, 3u) << "2 is the kept drive's";
    EXPECT_EQ(driveTable.records[0].partitions.size(), 1u);
    EXPECT_EQ(kept.devicePath, "/dev/sdc");
    EXPECT_EQ(kept.diskNumber, 2u);
    EXPECT_EQ(kept.status.load(), DriveStatus::Done);
    EXPECT_EQ(kept.treeItem, &tree);
    EXPECT_FALSE(log.Has("Opening handle to /dev/sdc")) << "a kept drive is not probed";
    EXPECT_TRUE(log.Has("   Adding eligible USB Drive [Generic  Arrived         ] to list."));
    kept.treeItem = nullptr;

    // Another stick under the kept one's name: not the drive listed.
    tree.WriteFile("sys/devices/pci0000:00/0000:00:14.0/usb2/2-2/serial", "OTHER\n");
    EXPECT_FALSE(StillListed(kept));
}

TEST(DiscoveryTree, PartitionsAreMatchedToMountsByNumber) {
    if (!HaveImageTools()) GTEST_SKIP() << "needs sfdisk";
    SysTree tree;
    // A primary partition, an extended one and a logical one inside it.
    tree.AddUsbDisk("sdb", "1-1", "8:16", "Verbatim", "STORE N GO      ", "0701",
                    {{"sdb1", "8:17", 1}, {"sdb2", "8:18", 2}, {"sdb5", "8:21", 5}});
    tree.MakeImage("sdb", 64 * MiB,
                   "label: dos\nstart=2048, size=20480, type=83\nstart=22528, type=5\nstart=24576, size=20480, "
                   "type=83\n");
    tree.MakeImage("sdb1", 4 * MiB);  // an NTFS volume, not mounted
    RunOrFail({"mkntfs", "-F", "-f", "-q", "-L", "OLD", tree / "dev/sdb1"});
    tree.MakeImage("sdb5", 1 * MiB);
    tree.AddMount("8:21", "/media/logical", "ext4", "/dev/sdb5");
    tree.AddMount("8:21", "/mnt/again", "ext4", "/dev/sdb5");

    LogCapture log;
    DiscoverDrives();
    const DriveRecord& drive = driveTable.records[0];
    ASSERT_TRUE(drive.InUse());
    EXPECT_TRUE(log.Has("Found 5 partitions on /dev/sdb"));
    ASSERT_EQ(drive.PartitionCount(), 3u);
    EXPECT_EQ(drive.partitions[0].partitionInfo.partitionNumber, 1u);
    EXPECT_EQ(drive.partitions[1].partitionInfo.partitionType, 0x05);
    EXPECT_EQ(drive.partitions[1].partitionInfo.partitionNumber, 2u);
    EXPECT_EQ(drive.partitions[2].partitionInfo.partitionNumber, 5u);
    EXPECT_EQ(drive.partitions[2].partitionInfo.startingOffset, 24576 * 512);

    // A volume that is not mounted has its node and no mount point; the
    // extended partition contains the logical one but is never its volume;
    // of two mounts the first one counts.
    EXPECT_EQ(drive.partitions[0].volumePath, "/dev/sdb1");
    EXPECT_TRUE(drive.partitions[0].mountPoint.empty());
    EXPECT_EQ(PartitionText(drive.partitions[0]), "Label: OLD, FileSystem: NTFS, Size: 10.0 MB");
    EXPECT_TRUE(drive.partitions[1].volumePath.empty());
    EXPECT_EQ(drive.partitions[2].volumePath, "/dev/sdb5");
    EXPECT_EQ(drive.partitions[2].mountPoint, "/media/logical");
    EXPECT_TRUE(log.Has("Inspecting Volume /dev/sdb5"));
    EXPECT_EQ(DriveText(drive),
              "Verbatim STORE N GO (Serial: 0701 Disk: 0, Part. Type: MBR, Size: 0.1 GB, Volumes: NA, NA, "
              "/media/logical)");
    EXPECT_EQ(PartitionText(drive.partitions[2]), "/media/logical Label: None, FileSystem: Unknown, Size: 10.0 MB");
    driveTable.Clear();
}

// A btrfs, which reports an anonymous device number, is found through its
// source: a two-device one mounted from the other member. A FUSE NTFS
// (fuseblk) reports its block device's number. A FUSE mount whose source
// only names a partition (a user's, "fsname=/dev/sdc1") stands on none.
TEST(DiscoveryTree, MountsWithAnonymousDevicesMapThroughTheirSource) {
    if (!HaveImageTools()) GTEST_SKIP() << "needs sfdisk";
    SysTree tree;
    const std::pair<const char*, const char*> sticks[] = {{"sdb", "8:16"}, {"sdc", "8:32"}, {"sdd", "8:48"}};
    int minor = 17;
    for (const auto& [name, dev] : sticks) {
        tree.AddUsbDisk(name, std::string("1-") + name, dev, "Stick", name, "",
                        {{std::string(name) + "1", "8:" + std::to_string(minor), 1}});
        tree.MakeImage(name, 8 * MiB, OnePartition);
        minor += 16;
    }
    tree.AddMount("8:17", "/media/ntfs", "fuseblk", "/dev/sdb1");
    tree.AddMount("0:52", "/home/user/named", "fuse", "/dev/sdc1");
    tree.AddBtrfs("5e1f0a77-2c4b-4f1e-8a3d-6f2b9c0d1e22", {"sdc1", "sdd1"});
    tree.AddMount("0:51", "/media/pool", "btrfs", "/dev/sdd1", "rw,subvolid=5,subvol=/");

    DiscoverDrives();
    const char* const expected[] = {"/media/ntfs", "/media/pool", "/media/pool"};
    for (size_t slot = 0; slot < std::size(expected); ++slot) {
        const DriveRecord& drive = driveTable.records[slot];
        ASSERT_EQ(drive.PartitionCount(), 1u) << slot;
        EXPECT_EQ(drive.partitions[0].mountPoint, expected[slot]) << drive.devicePath;
        EXPECT_EQ(drive.partitions[0].volumePath, drive.devicePath + "1");
    }
    driveTable.Clear();
}

TEST(DiscoveryTree, DisplayNameFromWhatTheDriveReports) {
    if (!HaveImageTools()) GTEST_SKIP() << "needs sfdisk";
    SysTree tree;
    tree.AddUsbDisk("sdb", "1-1", "8:16", "Kingston", "", "");
    tree.MakeImage("sdb", 64 * MiB, OnePartition);
    tree.AddUsbDisk("sdc", "1-2", "8:32", "", "", "");
    tree.MakeImage("sdc", 64 * MiB, OnePartition);
    tree.AddUsbDisk("sdd", "1-3", "8:48", "Caf\xE9", std::string(300, 'M'), std::string(80, '7'));
    tree.MakeImage("sdd", 64 * MiB, OnePartition);

    DiscoverDrives();
    EXPECT_EQ(driveTable.records[0].displayName, "Kingston ");
    EXPECT_EQ(driveTable.records[2].displayName, "Caf\u00e9 " + std::string(255 - 6, 'M'));  // é is two bytes
    EXPECT_EQ(driveTable.records[2].serialNumber, std::string(63, '7'));
    EXPECT_EQ(driveTable.records[1].displayName, "");
    EXPECT_EQ(DriveText(driveTable.records[1]),
              "/dev/sdc (Serial: NA Disk: 1, Part. Type: MBR, Size: 0.1 GB, Volumes: NA)");
    driveTable.Clear();
}

TEST(DiscoveryTree, WithoutAMountTableNothingIsMappedAndRereadingFails) {
    if (!HaveImageTools()) GTEST_SKIP() << "needs sfdisk";
    SysTree tree;
    tree.AddUsbDisk("sdb", "1-1", "8:16", "Kingston", "DataTraveler", "", {{"sdb1", "8:17", 1}});
    tree.MakeImage("sdb", 64 * MiB, OnePartition);
    std::filesystem::remove(tree / "proc/self/mountinfo");

    DiscoverDrives();
    DriveRecord& drive = driveTable.records[0];
    ASSERT_TRUE(drive.InUse());
    EXPECT_TRUE(drive.partitions[0].volumePath.empty());

    LogCapture log;
    drive.driveHandle = open((tree / "dev/sdb").c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<PartitionRecord> partitions(3);
    EXPECT_EQ(ReadDrivePartitions(drive, partitions), -1);
    EXPECT_TRUE(partitions.empty());
    const std::vector<std::string> tail{"ERROR:  Failed with error code 2: No such file or directory",
                                        "Error: Failed to get logical strings."};
    const std::vector<std::string> lines = log.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), tail);
    close(drive.driveHandle);
    drive.driveHandle = -1;
    driveTable.Clear();
}

TEST(DiscoveryTree, BusTypeFromWhereTheDiskHangs) {
    SysTree tree;
    tree.AddUsbDisk("sdb", "2-1", "8:16", "SanDisk ", "Cruzer Blade    ", "1");
    tree.AddScsiDisk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "8:0", "ATA", "SSD");
    tree.AddScsiDisk("sdc", "pci0000:00/0000:00:01.1/ata2/host1/target1:0:0/1:0:0:0", "8:32", "ATA", "HDD");
    tree.WriteFile("sys/devices/pci0000:00/0000:00:01.1/ata2/link2/ata_link/link2/sata_spd", "<unknown>\n");
    tree.AddScsiDisk("sdd", "pci0000:00/0000:00:10.0/host2/target2:0:0/2:0:0:0", "8:48", "VMware", "Disk");
    tree.AddScsiDisk("nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "259:0", "", "Samsung 980");
    tree.AddScsiDisk("vda", "pci0000:00/0000:00:02.0/virtio1", "254:0", "0x1af4", "");
    tree.AddScsiDisk("mmcblk0", "platform/fe340000.mmc/mmc_host/mmc0/mmc0:0001", "179:0", "", "");
    tree.WriteFile("sys/devices/platform/fe340000.mmc/mmc_host/mmc0/mmc0:0001/type", "SD\n");
    tree.AddScsiDisk("mmcblk1", "platform/fe320000.mmc/mmc_host/mmc1/mmc1:0001", "179:8", "", "");
    tree.WriteFile("sys/devices/platform/fe320000.mmc/mmc_host/mmc1/mmc1:0001/type", "MMC\n");
    tree.AddVirtualDisk("dm-0", "254:1");
    tree.AddVirtualDisk("loop4", "7:4", "/img");
    tree.AddScsiDisk("xyz0", "platform/xyz", "240:0", "", "");
    const std::pair<const char*, int> cases[] = {
        {"sdb", 7},   {"sda", 11},    {"sdc", 3},  {"sdd", 1},    {"nvme0n1", 17}, {"vda", 14},
        {"mmcblk0", 12}, {"mmcblk1", 13}, {"dm-0", 14}, {"loop4", 15}, {"xyz0", 0},
    };
    for (const auto& [disk, bus] : cases) {
        int found = -1;
        EXPECT_TRUE(platform::QueryBusType(disk, found)) << disk;
        EXPECT_EQ(found, bus) << disk;
    }
    int found = -1;
    EXPECT_FALSE(platform::QueryBusType("sdz", found));  // gone
    platform::DiskStrings strings;
    ASSERT_TRUE(platform::QueryDiskStrings("vda", strings));
    EXPECT_EQ(strings.vendor, "");  // a bus id, not a vendor name
}

TEST(DiscoveryTree, OnlyPhysicalDisksAreNumberedInKernelOrder) {
    SysTree tree;
    tree.AddScsiDisk("sdaa", "pci0000:00/0000:00:14.0/host9/target9:0:0/9:0:0:0", "65:160", "", "");
    tree.AddScsiDisk("sdz", "pci0000:00/0000:00:14.0/host8/target8:0:0/8:0:0:0", "65:144", "", "");
    tree.AddScsiDisk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "8:0", "ATA", "SSD");
    tree.AddScsiDisk("nvme0n10", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "259:2", "", "");
    tree.AddScsiDisk("nvme0n2", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "259:1", "", "");
    tree.AddScsiDisk("mmcblk0", "platform/fe340000.mmc/mmc_host/mmc0/mmc0:0001", "179:0", "", "");
    tree.AddScsiDisk("vda", "pci0000:00/0000:00:02.0/virtio1", "254:16", "0x1af4", "");
    tree.AddScsiDisk("sr0", "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0", "11:0", "HL-DT-ST", "DVD");
    tree.WriteFile("sys/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/type", "5\n");
    for (int i = 0; i < 3; ++i) tree.AddVirtualDisk("loop" + std::to_string(i), "7:" + std::to_string(i), "/img");
    int minor = 0;
    for (const char* name : {"dm-0", "md0", "zram0", "ram0", "nbd0"}) tree.AddVirtualDisk(name, "1:" + std::to_string(minor++));

    const std::vector<std::string> expected{"mmcblk0", "nvme0n2", "nvme0n10", "sda", "sdz", "sdaa", "vda"};
    EXPECT_EQ(platform::ListWholeDisks(), expected);

    // Named test drives are the only disks looked at, loop devices or not.
    platform::SetTestDrives({"/dev/loop2", "/dev/sdz", "/dev/loop0"});
    const std::vector<std::string> tests{"loop0", "loop2", "sdz"};
    EXPECT_EQ(platform::ListWholeDisks(), tests);
}

TEST(DiscoveryTree, KernelNameOrder) {
    const std::pair<const char*, const char*> ordered[] = {
        {"sda", "sdb"},         {"sdz", "sdaa"},       {"sdaz", "sdba"},   {"sdzz", "sdaaa"},
        {"loop2", "loop10"},    {"nvme0n1", "nvme1n1"}, {"nvme0n2", "nvme0n10"}, {"nvme9n1", "nvme10n1"},
        {"mmcblk0", "mmcblk1"}, {"mmcblk0", "mmcblk0boot0"}, {"nvme0n1", "sda"}, {"sdaa", "vda"},
        {"vdz", "vdaa"},        {"sd", "sda"},
    };
    for (const auto& [first, second] : ordered) {
        EXPECT_TRUE(platform::KernelNameLess(first, second)) << first << " < " << second;
        EXPECT_FALSE(platform::KernelNameLess(second, first)) << second << " !< " << first;
    }
    EXPECT_FALSE(platform::KernelNameLess("sdb", "sdb"));
}

// A duplication station: an NVMe system disk, forty attached loop devices
// (as snaps leave them) and 33 USB sticks. The loop devices take no number;
// the first 32 sticks fill the table in the kernel's order, the 33rd is
// logged as not added.
TEST(DiscoveryTree, ThirtyTwoSticksBesideManyLoopDevicesAndASystemDisk) {
    if (!HaveImageTools()) GTEST_SKIP() << "needs sfdisk";
    SysTree tree;
    tree.AddScsiDisk("nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "259:0", "", "Samsung 980",
                     {{"nvme0n1p1", "259:1", 1}});
    tree.MakeImage("nvme0n1", 64 * MiB, OnePartition);
    tree.AddMount("259:1", "/", "ext4", "/dev/nvme0n1p1");
    for (int i = 0; i < 40; ++i)
        tree.AddVirtualDisk("loop" + std::to_string(i), "7:" + std::to_string(i), "/var/lib/snapd/snaps/s.snap");
    std::vector<std::string> sticks;
    for (char c = 'a'; c <= 'z'; ++c) sticks.push_back(std::string("sd") + c);
    for (char c = 'a'; c <= 'g'; ++c) sticks.push_back(std::string("sda") + c);
    for (size_t i = 0; i < sticks.size(); ++i) {
        const std::string dev = std::to_string(65 + i / 16) + ":" + std::to_string(i % 16 * 16);
        tree.AddUsbDisk(sticks[i], "3-" + std::to_string(i + 1), dev, "Stick", std::to_string(i), "S" + std::to_string(i));
        tree.MakeImage(sticks[i], 8 * MiB, OnePartition);
    }

    LogCapture log;
    DiscoverDrives();
    for (size_t slot = 0; slot < MaxDrives; ++slot) {
        const DriveRecord& record = driveTable.records[slot];
        SCOPED_TRACE(sticks[slot]);
        EXPECT_EQ(record.devicePath, "/dev/" + sticks[slot]);
        EXPECT_EQ(record.diskNumber, slot + 1);  // nvme0n1 is disk 0
    }
    EXPECT_EQ(driveTable.records[26].devicePath, "/dev/sdaa");
    EXPECT_TRUE(log.Has("/dev/nvme0n1 Not Added. Holds the running system."));
    EXPECT_TRUE(log.Has("   Not adding eligible USB Drive [Stick 32] (/dev/sdag): the list is full (32 drives)."));
    EXPECT_FALSE(log.Has("   Adding eligible USB Drive [Stick 32] to list."));
    EXPECT_FALSE(log.Has("Opening handle to /dev/loop0"));
    driveTable.Clear();
}

// Disks that hold the system through something built on them: a live
// stick's root (an overlay over a squashfs loop file on the stick), an
// overlay layer, both members of a btrfs on /home, a swap file. A swap file
// that cannot be found any more is reported.
TEST(DiscoveryTree, DisksUnderTheSystemIndirectlyAreNotOffered) {
    if (!HaveImageTools()) GTEST_SKIP() << "needs sfdisk";
    SysTree tree;
    const char* const names[] = {"sdb", "sdc", "sdd", "sde", "sdf", "sdg"};
    for (size_t i = 0; i < std::size(names); ++i) {
        const std::string name = names[i];
        const int major = 8, minor = 16 * static_cast<int>(i + 1);
        tree.AddUsbDisk(name, "1-" + std::to_string(i + 1), std::to_string(major) + ":" + std::to_string(minor),
                        "Stick", name, "", {{name + "1", std::to_string(major) + ":" + std::to_string(minor + 1), 1}});
        tree.MakeImage(name, 8 * MiB, OnePartition);
    }
    // sdb: the live stick.
    tree.AddMount("8:17", "/run/live/medium", "vfat", "/dev/sdb1");
    tree.WriteFile("run/live/medium/live/filesystem.squashfs", "");
    tree.AddVirtualDisk("loop0", "7:0", "/run/live/medium/live/filesystem.squashfs");
    tree.AddMount("7:0", "/run/live/rootfs/filesystem.squashfs", "squashfs", "/dev/loop0", "ro");
    tree.AddMount("0:30", "/run/live/overlay", "tmpfs", "tmpfs");
    tree.AddMount("0:31", "/", "overlay", "overlay",
                  "rw,lowerdir=/run/live/rootfs/filesystem.squashfs/,upperdir=/run/live/overlay/rw,"
                  "workdir=/run/live/overlay/work");
    // sdc: the lower layer of /usr, under a name with a blank and a colon.
    tree.AddMount("8:33", "/media/layers", "ext4", "/dev/sdc1");
    tree.AddMount("0:32", "/usr", "overlay", "overlay",
                  "rw,lowerdir=/run/live/overlay/usr:/media/layers/usr\\134:old\\040one,upperdir=/run/live/overlay/u,"
                  "workdir=/run/live/overlay/w");
    // sdd and sde: one btrfs, mounted from its first member.
    tree.AddMount("0:45", "/home", "btrfs", "/dev/sdd1", "rw,subvolid=5,subvol=/");
    tree.AddBtrfs("0b3c9a1e-5b8d-4d53-9c43-3b0c0f1c2e11", {"sdd1", "sde1"});
    // sdf: a swap file on it; and one that no longer resolves.
    tree.AddMount("8:81", "/media/spare", "ext4", "/dev/sdf1");
    tree.WriteFile("media/spare/swapfile", "");
    tree.AddSwap("/media/spare/swapfile", "file");
    tree.AddSwap("/media/old/swap\\011file\\040(deleted)", "file");
    // sdg stays free.

    LogCapture log;
    DiscoverDrives();
    for (const char* name : {"sdb", "sdc", "sdd", "sde", "sdf"})
        EXPECT_TRUE(log.Has(std::string("/dev/") + name + " Not Added. Holds the running system.")) << name;
    EXPECT_EQ(driveTable.records[0].devicePath, "/dev/sdg");
    EXPECT_FALSE(driveTable.records[1].InUse());
    EXPECT_EQ(log.Count("Warning: Could not tell which drive holds swap area /media/old/swap\\tfile (deleted); "
                        "that drive may be listed."),
              1u);
    driveTable.Clear();
}

// Under a system root the files behind a loop drive are the root's files:
// the drive's own, and the one its file lies in (through the mount of a
// second loop device in the root's mount table).
TEST(DiscoveryTree, FilesBehindALoopDriveAreTheRootsFiles) {
    SysTree tree;
    tree.AddVirtualDisk("loop6", "7:6", "/var/lib/images/outer.img");
    tree.AddMount("7:6", "/media/outer", "ext4", "/dev/loop6");
    tree.AddVirtualDisk("loop5", "7:5", "/media/outer/drive.img");
    for (const char* file : {"var/lib/images/outer.img", "var/lib/images/other.img", "media/outer/drive.img",
                             "media/outer/beside.img"})
        tree.WriteFile(file, "bytes");
    DriveRecord drive;
    drive.devicePath = "/dev/loop5";
    drive.diskDevice = makedev(7, 5);

    EXPECT_TRUE(PathLiesOnDrive(tree / "media/outer/drive.img", drive));
    EXPECT_TRUE(PathLiesOnDrive(tree / "var/lib/images/outer.img", drive));
    EXPECT_FALSE(PathLiesOnDrive(tree / "media/outer/beside.img", drive));
    EXPECT_FALSE(PathLiesOnDrive(tree / "var/lib/images/other.img", drive));
    // The same names on this machine are not the root's files.
    EXPECT_FALSE(PathLiesOnDrive("/media/outer/drive.img", drive));
}

// Devices stacked on the partitions are the drive's volumes: LVM on LUKS on
// the first partition, an md array on the second.
TEST(DiscoveryTree, StackedDevicesAreTheDrivesVolumes) {
    if (!HaveImageTools()) GTEST_SKIP() << "needs sfdisk and mkntfs";
    SysTree tree;
    tree.AddUsbDisk("sdb", "1-1", "8:16", "Kingston", "DataTraveler", "", {{"sdb1", "8:17", 1}, {"sdb2", "8:18", 2}});
    tree.MakeImage("sdb", 64 * MiB, "label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=20480, type=fd\n");
    tree.AddVirtualDisk("dm-0", "254:0");  // the LUKS mapping
    tree.AddSlave("dm-0", "sdb1");
    tree.AddVirtualDisk("dm-1", "254:1");  // a logical volume in it
    tree.AddSlave("dm-1", "dm-0");
    tree.MakeImage("dm-1", 8 * MiB);
    RunOrFail({"mkntfs", "-F", "-f", "-q", "-L", "DATA", tree / "dev/dm-1"});
    tree.AddMount("254:1", "/srv/data", "ntfs3", "/dev/mapper/vg-data");
    tree.AddVirtualDisk("md0", "9:0");
    tree.AddSlave("md0", "sdb2");

    LogCapture log;
    DiscoverDrives();
    const DriveRecord& drive = driveTable.records[0];
    ASSERT_EQ(drive.PartitionCount(), 2u);
    const PartitionRecord& first = drive.partitions[0];
    EXPECT_TRUE(first.volumePath.empty());
    ASSERT_EQ(first.stacked.size(), 2u);
    EXPECT_EQ(first.stacked[0].name, "dm-0");
    EXPECT_EQ(first.stacked[0].devicePath, "/dev/dm-0");
    EXPECT_EQ(first.stacked[0].device, makedev(254, 0));
    EXPECT_TRUE(first.stacked[0].mountPoint.empty());
    EXPECT_EQ(first.stacked[1].name, "dm-1");
    EXPECT_EQ(first.stacked[1].mountPoint, "/srv/data");
    EXPECT_EQ(first.stacked[1].volumeLabel, "DATA");
    EXPECT_EQ(first.stacked[1].fileSystem, "NTFS");
    ASSERT_EQ(drive.partitions[1].stacked.size(), 1u);
    EXPECT_EQ(drive.partitions[1].stacked[0].name, "md0");
    for (const char* node : {"/dev/sdb1", "/dev/dm-0", "/dev/dm-1", "/dev/sdb2", "/dev/md0"})
        EXPECT_TRUE(log.Has(std::string("Inspecting Volume ") + node)) << node;

    EXPECT_EQ(DriveText(drive),
              "Kingston DataTraveler (Serial: NA Disk: 0, Part. Type: MBR, Size: 0.1 GB, Volumes: /srv/data, NA)");
    EXPECT_EQ(PartitionText(first),
              "Label: None, FileSystem: Unknown, Size: 10.0 MB [dm-0: Label: None, FileSystem: Unknown] "
              "[dm-1: /srv/data Label: DATA, FileSystem: NTFS]");
    EXPECT_EQ(PartitionText(drive.partitions[1]),
              "Label: None, FileSystem: Unknown, Size: 10.0 MB [md0: Label: None, FileSystem: Unknown]");
    driveTable.Clear();
}

// Texts from outside reach the tree and the log escaped; the stored mount
// point stays the real path.
TEST(DiscoveryTree, ControlCharactersAreShownEscaped) {
    if (!HaveImageTools()) GTEST_SKIP() << "needs sfdisk and mkntfs";
    SysTree tree;
    tree.AddUsbDisk("sdb", "1-1", "8:16", "Evil\x1b[2J", "Disk\rX", "S\n1", {{"sdb1", "8:17", 1}});
    tree.MakeImage("sdb", 64 * MiB, OnePartition);
    tree.MakeImage("sdb1", 8 * MiB);
    RunOrFail({"mkntfs", "-F", "-f", "-q", "-L", "A\tB", tree / "dev/sdb1"});
    tree.AddMount("8:17", "/media/a\\012b", "ntfs3", "/dev/sdb1");

    LogCapture log;
    DiscoverDrives();
    const DriveRecord& drive = driveTable.records[0];
    ASSERT_TRUE(drive.InUse());
    EXPECT_EQ(drive.serialNumber, "S\n1");
    EXPECT_EQ(drive.partitions[0].mountPoint, "/media/a\nb");
    EXPECT_EQ(drive.partitions[0].volumeLabel, "A\tB");
    EXPECT_EQ(DriveText(drive),
              "Evil\\x1b[2J Disk\\rX (Serial: S\\n1 Disk: 0, Part. Type: MBR, Size: 0.1 GB, Volumes: /media/a\\nb)");
    EXPECT_EQ(PartitionText(drive.partitions[0]), "/media/a\\nb Label: A\\tB, FileSystem: NTFS, Size: 63.0 MB");
    EXPECT_TRUE(log.Has("   Adding eligible USB Drive [Evil\\x1b[2J Disk\\rX] to list."));
    for (const std::string& line : log.Lines())
        EXPECT_EQ(line.find_first_of("\n\r\t\x1b"), std::string::npos) << line;
    driveTable.Clear();
}

TEST(DiscoveryTree, FileSystemNamesAsTheSystemGivesThem) {
    const struct {
        const char* type;
        const char* version;
        const char* name;
    } cases[] = {
        {"ntfs", "", "NTFS"}, {"vfat", "FAT32", "FAT32"}, {"vfat", "FAT16", "FAT"},
        {"vfat", "FAT12", "FAT"}, {"exfat", "1.0", "exFAT"}, {"ext4", "1.0", "ext4"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::FileSystemName(c.type, c.version), c.name) << c.type;
}

}  // namespace
}  // namespace tarnwick::test
