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

    // loop1, sda, sdb take the numbers 0, 1, 2; loop0, zram0 and ram0 none.
    const DriveRecord& stick = driveTable.records[0];
    ASSERT_TRUE(stick.InUse());
    EXPECT_FALSE(driveTable.records[1].InUse());
    EXPECT_EQ(stick.devicePath, "/dev/sdb");
    EXPECT_EQ(stick.diskNumber, 2u);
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
              "SanDisk Cruzer Blade (Serial: 4C530001 Disk: 2, Part. Type: MBR, Size: 14.0 GB, Volumes: /media/usb)");
    EXPECT_EQ(PartitionText(partition), "/media/usb Label: DATA, FileSystem: NTFS, Size: 14.0 GB");

    EXPECT_EQ(log.Lines().front(), "Getting list of eligible removable USB drives...");
    EXPECT_TRUE(log.Has("/dev/loop1 Not Added. Not of USB Device Type. Device Type 15"));
    EXPECT_TRUE(log.Has("/dev/sda Not Added. Not of USB Device Type. Device Type 11"));
    for (const char* name : {"loop0", "zram0", "ram0"})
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
        "Inspecting Volume /media/usb",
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
    tree.AddUsbDisk("sdc", "2-2", "8:32", "Generic ", "Flash Disk      ", "");
    tree.MakeImage("sdc", 4 * MiB);  // no table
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
        {"/dev/sdc", {"Found 0 partitions on /dev/sdc", "Calling IOCTL_DISK_GET_DRIVE_GEOMETRY_EX...",
                      "   Skipped - No Partitions found on /dev/sdc."}},
        {"/dev/sdd", {"Calling IOCTL_DISK_GET_DRIVE_GEOMETRY_EX...", "   Skipped - Unable to determine size of /dev/sdd."}},
        {"/dev/sde", {"/dev/sde Not Added. Holds the running system."}},
        {"/dev/sdf", {"/dev/sdf Not Added. Holds the running system."}},
        {"/dev/sdg", {"ERROR:  Failed with error code 2: No such file or directory"}},
        {"/dev/sdh", {"/dev/sdh Not Added. Holds the running system."}},
        {"/dev/dm-0", {"/dev/dm-0 Not Added. Holds the running system."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        std::vector<std::string> probe = log.From(std::string("Opening handle to ") + c.device, "Opening handle to ");
        probe.erase(std::find(probe.begin(), probe.end(), "Mapping Volumes to Drives/Partitions."), probe.end());
        ASSERT_GE(probe.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(probe.end() - static_cast<long>(c.tail.size()), probe.end()), c.tail);
    }
    EXPECT_EQ(log.From("Opening handle to /dev/sdg", "Opening handle to ").size(), 2u);

    // dm-0 takes number 0, so the stick is number 3 and still alone in slot 0.
    EXPECT_EQ(driveTable.records[0].devicePath, "/dev/sdb");
    EXPECT_EQ(driveTable.records[0].diskNumber, 3u);
    EXPECT_FALSE(driveTable.records[1].InUse());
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

    // The extended partition contains the logical one but is never its volume;
    // of two mounts the first one counts.
    EXPECT_TRUE(drive.partitions[1].volumePath.empty());
    EXPECT_EQ(drive.partitions[2].volumePath, "/dev/sdb5");
    EXPECT_EQ(drive.partitions[2].mountPoint, "/media/logical");
    EXPECT_TRUE(log.Has("Inspecting Volume /mnt/again"));
    EXPECT_EQ(DriveText(drive),
              "Verbatim STORE N GO (Serial: 0701 Disk: 0, Part. Type: MBR, Size: 0.1 GB, Volumes: NA, NA, "
              "/media/logical)");
    EXPECT_EQ(PartitionText(drive.partitions[2]), "/media/logical Label: None, FileSystem: Unknown, Size: 10.0 MB");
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

TEST(DiscoveryTree, AtMostThirtyTwoDisksInNaturalOrder) {
    SysTree tree;
    for (int i = 39; i >= 0; --i) tree.AddVirtualDisk("loop" + std::to_string(i), "7:" + std::to_string(i), "/img");
    tree.AddVirtualDisk("loop40", "7:40");  // nothing attached
    tree.AddVirtualDisk("ram3", "1:3");
    tree.AddVirtualDisk("zram1", "252:1");
    std::vector<std::string> disks = platform::ListWholeDisks();
    ASSERT_EQ(disks.size(), 32u);
    for (size_t i = 0; i < disks.size(); ++i) EXPECT_EQ(disks[i], "loop" + std::to_string(i));
}

TEST(DiscoveryTree, NaturalNameOrder) {
    const std::pair<const char*, const char*> ordered[] = {
        {"loop2", "loop10"}, {"nvme0n1", "nvme1n1"}, {"nvme0n2", "nvme0n10"}, {"sda", "sdb"},
        {"sd", "sda"},       {"loop9", "sda"},       {"mmcblk0", "mmcblk1"},
    };
    for (const auto& [first, second] : ordered) {
        EXPECT_TRUE(platform::NaturalLess(first, second)) << first << " < " << second;
        EXPECT_FALSE(platform::NaturalLess(second, first)) << second << " !< " << first;
    }
    EXPECT_FALSE(platform::NaturalLess("sdb", "sdb"));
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
