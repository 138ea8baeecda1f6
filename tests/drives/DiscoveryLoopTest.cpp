// Discovery and partition re-reading on real loop devices that count as
// eligible drives: layouts written with sfdisk, partitions made by partx, an
// NTFS volume mounted through the kernel's mount table, a loop device over a
// partition, and an image file on a drive that holds a system folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drives/Discovery.h"
#include "drives/DriveTable.h"
#include "drives/DriveText.h"
#include "drives/PathOverlap.h"
#include "platform/linux/DiskEnumeration.h"
#include "platform/linux/SysRoot.h"
#include "tests/drives/LogCapture.h"
#include "tests/drives/SysTree.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t DiskSize = 64ull << 20;
const char* const GptLayout =
    "label: gpt\n"
    "start=2048, size=20480, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=first\n"
    "start=22528, size=20480, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=second, attrs=RequiredPartition\n";

std::string DevText(const std::string& node) {
    struct stat info {};
    if (stat(node.c_str(), &info) != 0) return {};
    return std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
}

// A mount made by the test on a folder of its own, undone at the end.
struct Mounted {
    Mounted(const std::string& node, const std::string& folder) : folder(folder) {
        std::filesystem::create_directories(folder);
        RunOrFail({"mount", node, folder});
    }
    ~Mounted() { Run({"umount", "-l", folder}); }
    std::string folder;
};

DriveRecord* RecordOf(const std::string& devicePath) {
    for (auto& record : driveTable.records)
        if (record.devicePath == devicePath) return &record;
    return nullptr;
}

class LoopDrives : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetSysRoot("");
        if (!HaveTool("sfdisk") || !HaveTool("partx") || !HaveTool("mkntfs"))
            GTEST_SKIP() << "needs sfdisk, partx and mkntfs";
    }
    void TearDown() override {
        driveTable.Clear();
        platform::SetTestDrives({});
    }
};

TEST_F(LoopDrives, TestDrivesEnterSlotsInNumberOrderWithPartitionsAndVolumes) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice mbr(DiskSize);
    LoopDevice gpt(DiskSize);
    ASSERT_TRUE(mbr.Ok() && gpt.Ok());
    mbr.Partition("label: dos\nstart=2048, size=40960, type=7\n");
    gpt.Partition(GptLayout);
    RunOrFail({"mkntfs", "-Q", "-F", "-q", "-L", "DATA", mbr.PartitionPath(1)});
    TempDir mounts;
    const std::string mountPoint = mbr.MountPartition(1, mounts / "data");
    platform::SetTestDrives({mbr.Path(), gpt.Path()});

    LogCapture log;
    DiscoverDrives();

    // With test drives named no other disk is looked at: the two take the
    // first slots in the kernel's order.
    const bool mbrFirst = platform::KernelNameLess(mbr.Name(), gpt.Name());
    const DriveRecord& first = driveTable.records[0];
    const DriveRecord& second = driveTable.records[1];
    EXPECT_EQ(first.devicePath, mbrFirst ? mbr.Path() : gpt.Path());
    EXPECT_EQ(second.devicePath, mbrFirst ? gpt.Path() : mbr.Path());
    EXPECT_LT(first.diskNumber, second.diskNumber);

    const DriveRecord* m = RecordOf(mbr.Path());
    const DriveRecord* g = RecordOf(gpt.Path());
    ASSERT_TRUE(m && g);
    for (const DriveRecord* record : {m, g}) {
        EXPECT_EQ(record->diskSize, DiskSize);
        EXPECT_EQ(record->bytesPerSector, 512u);
        EXPECT_EQ(record->displayName, "");  // a loop device reports no vendor or model
    }

    EXPECT_TRUE(log.Has("Found 4 partitions on " + mbr.Path()));
    EXPECT_TRUE(log.Has("Getting Info on Partition " + mbr.Path() + "(3)"));
    EXPECT_TRUE(log.Has("Inspecting Volume " + mbr.PartitionPath(1)));
    struct stat disk;
    ASSERT_EQ(stat(mbr.Path().c_str(), &disk), 0);
    EXPECT_EQ(m->diskDevice, disk.st_rdev);
    EXPECT_EQ(m->partitionStyle, PartitionStyle::Mbr);
    ASSERT_EQ(m->PartitionCount(), 1u);
    const PartitionRecord& volume = m->partitions[0];
    EXPECT_EQ(volume.partitionInfo.startingOffset, 2048 * 512);
    EXPECT_EQ(volume.partitionInfo.partitionLength, 40960 * 512);
    EXPECT_EQ(volume.volumePath, mbr.PartitionPath(1));
    EXPECT_EQ(volume.mountPoint, mountPoint);
    struct stat node;
    ASSERT_EQ(stat(mbr.PartitionPath(1).c_str(), &node), 0);
    EXPECT_EQ(volume.volumeDevice, node.st_rdev);
    EXPECT_EQ(PartitionText(volume), mountPoint + " Label: DATA, FileSystem: NTFS, Size: 20.0 MB");
    EXPECT_EQ(DriveText(*m), mbr.Path() + " (Serial: NA Disk: " + std::to_string(m->diskNumber) +
                                 ", Part. Type: MBR, Size: 0.1 GB, Volumes: " + mountPoint + ")");

    EXPECT_TRUE(log.Has("Found 2 partitions on " + gpt.Path()));
    EXPECT_EQ(g->partitionStyle, PartitionStyle::Gpt);
    ASSERT_EQ(g->PartitionCount(), 2u);
    const PartitionInfo& a = g->partitions[0].partitionInfo;
    const PartitionInfo& b = g->partitions[1].partitionInfo;
    EXPECT_EQ(a.partitionStyle, PartitionStyle::Gpt);
    EXPECT_EQ(a.gptName, "first");
    EXPECT_EQ(a.gptType, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_EQ(b.gptName, "second");
    EXPECT_EQ(b.partitionNumber, 2u);
    EXPECT_EQ(b.startingOffset, 22528 * 512);
    EXPECT_EQ(b.gptAttributes & 1u, 1u);
    EXPECT_EQ(a.gptId.size(), 36u);
    EXPECT_NE(a.gptId, b.gptId);
    EXPECT_TRUE(g->partitions[0].volumePath.empty());  // no file system on it
    EXPECT_EQ(DriveText(*g).substr(DriveText(*g).find("Part. Type")),
              "Part. Type: GPT, Size: 0.1 GB, Volumes: NA, NA)");
}

TEST_F(LoopDrives, ReadDrivePartitionsFollowsTheLayoutOnTheDisk) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice disk(DiskSize);
    ASSERT_TRUE(disk.Ok());
    disk.Partition("label: dos\nstart=2048, size=40960, type=7\n");
    platform::SetTestDrives({disk.Path()});
    DiscoverDrives();
    DriveRecord* record = RecordOf(disk.Path());
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->PartitionCount(), 1u);

    LogCapture log;
    std::vector<PartitionRecord> partitions;
    EXPECT_EQ(ReadDrivePartitions(*record, partitions), -1);  // no handle open
    EXPECT_TRUE(log.Has("Error: Failed to get drive layout of Drive " + disk.Path() + " (" + disk.Path() + ")."));

    // Jobs hold the drive with O_DIRECT; the layout must still be readable.
    record->driveHandle = open(disk.Path().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    ASSERT_GE(record->driveHandle, 0);
    struct Closer {
        int& fd;
        ~Closer() { close(fd), fd = -1; }
    } closer{record->driveHandle};

    disk.Partition("label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=81920, type=7\n");
    ASSERT_EQ(ReadDrivePartitions(*record, partitions), 2);
    ASSERT_EQ(partitions.size(), 2u);
    EXPECT_EQ(partitions[1].partitionInfo.partitionType, 0x07);
    EXPECT_EQ(partitions[1].partitionInfo.partitionLength, 81920 * 512);
    EXPECT_EQ(record->PartitionCount(), 1u);  // the record stays as discovery left it
    EXPECT_EQ(record->partitions[0].partitionInfo.partitionLength, 40960 * 512);
    EXPECT_TRUE(log.Has("Mapping volumes to Drive " + disk.Path() + " (Disk " + std::to_string(record->diskNumber) + ")"));

    // An empty table, then no table at all: no partition either way.
    const std::string warning = "Warning: No valid partitions found on Drive " + disk.Path() + " (Disk " +
                                std::to_string(record->diskNumber) + ")";
    disk.RemovePartitionNodes();
    RunOrFail({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", disk.Path()}, "label: dos\n");
    EXPECT_EQ(ReadDrivePartitions(*record, partitions), 0);
    EXPECT_TRUE(partitions.empty());
    disk.Fill(0);
    EXPECT_EQ(ReadDrivePartitions(*record, partitions), 0);
    EXPECT_TRUE(partitions.empty());
    EXPECT_EQ(log.Count(warning), 2u);
}

// A loop device over a partition is one of the drive's volumes, shown with
// the partition; the partition itself is a volume, unmounted.
TEST_F(LoopDrives, LoopDeviceOverAPartitionIsAVolumeOfTheDrive) {
    TARNWICK_REQUIRE_LOOP();
    if (!HaveTool("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4";
    LoopDevice disk(DiskSize);
    ASSERT_TRUE(disk.Ok());
    disk.Partition("label: dos\nstart=2048, size=40960, type=83\n");
    RunOrFail({"mkfs.ext4", "-q", "-F", "-L", "INNER", disk.PartitionPath(1)});
    LoopDevice over(disk.PartitionPath(1));
    ASSERT_TRUE(over.Ok());
    TempDir folder;
    Mounted mounted(over.Path(), folder / "inner");
    platform::SetTestDrives({disk.Path()});

    LogCapture log;
    DiscoverDrives();
    DriveRecord* record = RecordOf(disk.Path());
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->PartitionCount(), 1u);
    const PartitionRecord& partition = record->partitions[0];
    EXPECT_EQ(partition.volumePath, disk.PartitionPath(1));
    EXPECT_TRUE(partition.mountPoint.empty());
    EXPECT_EQ(partition.fileSystem, "ext4");
    ASSERT_EQ(partition.stacked.size(), 1u);
    const StackedVolume& stacked = partition.stacked[0];
    EXPECT_EQ(stacked.name, over.Name());
    EXPECT_EQ(stacked.devicePath, over.Path());
    EXPECT_EQ(DevText(over.Path()), std::to_string(major(stacked.device)) + ":" + std::to_string(minor(stacked.device)));
    EXPECT_EQ(stacked.mountPoint, mounted.folder);
    EXPECT_EQ(stacked.volumeLabel, "INNER");
    EXPECT_EQ(stacked.fileSystem, "ext4");
    EXPECT_TRUE(log.Has("Inspecting Volume " + over.Path()));
    EXPECT_EQ(PartitionText(partition), "Label: INNER, FileSystem: ext4, Size: 20.0 MB [" + over.Name() + ": " +
                                            mounted.folder + " Label: INNER, FileSystem: ext4]");
    const std::string text = DriveText(*record);
    EXPECT_EQ(text.substr(text.find("Volumes: ")), "Volumes: " + mounted.folder + ")");
    // An image file there lies on the drive.
    EXPECT_TRUE(PathLiesOnDrive(mounted.folder + "/new.img", *record));
    EXPECT_FALSE(PathLiesOnDrive(folder.Path() + "/new.img", *record));
}

// What a write to a loop drive reaches is its backing file, and whatever
// that file holds or lies in: a path there lies on the drive. Two drives:
// one holding ext4 on its whole disk (its file attached a second time and
// mounted, as a second loop device), one whose file lies in the ext4 of
// another file-backed loop device.
TEST_F(LoopDrives, LoopDriveBackingFileAndWhatItHoldsOrLiesInAreOnTheDrive) {
    TARNWICK_REQUIRE_LOOP();
    if (!HaveTool("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4";
    TempDir folder;
    LoopDevice holding(DiskSize);
    ASSERT_TRUE(holding.Ok());
    RunOrFail({"mkfs.ext4", "-q", "-F", holding.Path()});
    LoopDevice again(holding.BackingFile());
    ASSERT_TRUE(again.Ok());
    Mounted inside(again.Path(), folder / "inside");
    {
        std::ofstream(inside.folder + "/kept.img") << "image";
    }

    LoopDevice outer(DiskSize);
    ASSERT_TRUE(outer.Ok());
    RunOrFail({"mkfs.ext4", "-q", "-F", outer.Path()});
    Mounted around(outer.Path(), folder / "around");
    const std::string innerFile = around.folder + "/drive.img";
    {
        std::ofstream(innerFile) << "";
        std::ofstream(around.folder + "/beside.img") << "beside";
    }
    std::filesystem::resize_file(innerFile, 16 << 20);
    LoopDevice nested(innerFile);
    ASSERT_TRUE(nested.Ok());

    std::filesystem::create_symlink(holding.BackingFile(), folder / "link.img");
    {
        std::ofstream(folder / "other.img") << "other";
    }
    platform::SetTestDrives({holding.Path(), nested.Path()});
    DiscoverDrives();
    const DriveRecord* first = RecordOf(holding.Path());
    const DriveRecord* second = RecordOf(nested.Path());
    ASSERT_TRUE(first && second);

    const struct {
        const DriveRecord* drive;
        std::string path;
        bool onDrive;
    } cases[] = {
        {first, holding.BackingFile(), true},          // the drive's own file
        {first, folder / "link.img", true},            // the same file by a link
        {first, inside.folder + "/kept.img", true},    // in the file system the file holds
        {first, inside.folder + "/new.img", true},     // a new file there
        {first, folder / "other.img", false},          // a file beside neither
        {first, outer.BackingFile(), false},
        {second, innerFile, true},                     // the drive's own file, in the outer ext4
        {second, outer.BackingFile(), true},           // the file the outer ext4 lives in
        {second, around.folder + "/beside.img", false},  // beside the drive's file: not written
        {second, around.folder + "/new.img", false},
        {second, holding.BackingFile(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathLiesOnDrive(c.path, *c.drive), c.onDrive) << c.drive->devicePath << " " << c.path;
}

// The chain of a live system: an image file on the drive's ext4 partition,
// attached to a second loop device whose file system is (in the test's
// mount table) the machine's /home. The drive is not offered; without the
// /home line it is.
TEST_F(LoopDrives, DriveHoldingAnImageBehindHomeIsNotOffered) {
    TARNWICK_REQUIRE_LOOP();
    if (!HaveTool("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4";
    LoopDevice disk(DiskSize);
    ASSERT_TRUE(disk.Ok());
    disk.Partition("label: dos\nstart=2048, size=40960, type=83\n");
    RunOrFail({"mkfs.ext4", "-q", "-F", disk.PartitionPath(1)});
    TempDir folder;
    const std::string mountPoint = std::filesystem::canonical(folder.Path()).string() + "/outer";
    Mounted mounted(disk.PartitionPath(1), mountPoint);
    const std::string image = mountPoint + "/home.img";
    {
        std::ofstream out(image);
    }
    std::filesystem::resize_file(image, 8 << 20);
    LoopDevice home(image);
    ASSERT_TRUE(home.Ok());

    for (const bool onHome : {true, false}) {
        SCOPED_TRACE(onHome ? "image behind /home" : "image not in use");
        // The machine's own /sys and /dev, the test's mount table.
        TempDir root;
        std::filesystem::create_directories(root / "proc/self");
        std::filesystem::create_symlink("/sys", root / "sys");
        std::filesystem::create_symlink("/dev", root / "dev");
        const std::string top = mountPoint.substr(0, mountPoint.find('/', 1));  // "/tmp"
        std::filesystem::create_symlink(top, root.Path() + top);
        std::ofstream(root / "proc/swaps") << "Filename\tType\tSize\tUsed\tPriority\n";
        std::ofstream mountinfo(root / "proc/self/mountinfo");
        mountinfo << "30 1 0:22 / /proc rw - proc proc rw\n";
        mountinfo << "31 1 " << DevText(disk.PartitionPath(1)) << " / " << mountPoint << " rw - ext4 "
                  << disk.PartitionPath(1) << " rw\n";
        if (onHome) mountinfo << "32 1 " << DevText(home.Path()) << " / /home rw - ext4 " << home.Path() << " rw\n";
        mountinfo.close();
        platform::SetSysRoot(root.Path());
        platform::SetTestDrives({disk.Path()});

        LogCapture log;
        DiscoverDrives();
        platform::SetSysRoot("");
        EXPECT_EQ(log.Has(disk.Path() + " Not Added. Holds the running system."), onHome);
        EXPECT_EQ(RecordOf(disk.Path()) != nullptr, !onHome);
        driveTable.Clear();
    }
}

// A node in a test tree that is a block device of this machine other than
// the disk the tree describes is never read as that disk.
TEST_F(LoopDrives, NodeOfAnotherDeviceIsNotTheDisk) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice other(DiskSize);
    ASSERT_TRUE(other.Ok());
    other.Partition("label: dos\nstart=2048, size=40960, type=7\n");
    SysTree tree;
    tree.AddUsbDisk("sdb", "1-1", "8:16", "Kingston", "DataTraveler", "", {{"sdb1", "8:17", 1}});
    struct stat info {};
    ASSERT_EQ(stat(other.Path().c_str(), &info), 0);
    ASSERT_EQ(mknod((tree / "dev/sdb").c_str(), S_IFBLK | 0600, info.st_rdev), 0);

    LogCapture log;
    DiscoverDrives();
    EXPECT_TRUE(log.Has("/dev/sdb Not Added. Its device node is not the disk."));
    EXPECT_FALSE(driveTable.records[0].InUse());
}

}  // namespace
}  // namespace tarnwick::test
