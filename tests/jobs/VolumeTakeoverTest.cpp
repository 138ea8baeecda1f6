// Taking mounted partitions away from the system before a zero job writes,
// on real partitions of loop devices (partx nodes) with ext4 on them.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "jobs/write/VolumeTakeover.h"
#include "jobs/zero/ZeroJob.h"
#include "platform/linux/VolumeLock.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t DiskSize = 64 << 20;
// Three partitions of 10 MiB.
const char* const ThreePartitions = "label: dos\n2048,20480,83\n22528,20480,83\n43008,20480,83\n";

dev_t NodeNumber(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_rdev : 0;
}

bool Mounted(const std::string& node) { return !platform::MountPointsOf(NodeNumber(node)).empty(); }

class VolumeTakeover : public ::testing::Test {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_LOOP();
        if (!HaveTool("mkfs.ext4") || !HaveTool("partx") || !HaveTool("sfdisk")) GTEST_SKIP() << "needs mkfs.ext4, sfdisk, partx";
        loop = std::make_unique<LoopDevice>(DiskSize);
        ASSERT_TRUE(loop->Ok());
        loop->Partition(ThreePartitions);
        for (int n = 1; n <= 3; ++n) RunOrFail({"mkfs.ext4", "-q", "-F", loop->PartitionPath(n)});
        table = NewTable();
        DescribeDrive(drive(), loop->Path(), DiskSize, 512);
        drive().partitions.resize(3);
    }

    DriveRecord& drive() { return table->records[0]; }

    // Mounts partition n and names it in the record as discovery would.
    void MountVolume(int n) {
        std::string point = loop->MountPartition(n, dir / ("p" + std::to_string(n)));
        drive().partitions[n - 1].volumePath = loop->PartitionPath(n);
        drive().partitions[n - 1].mountPoint = point;
    }

    TempDir dir;
    std::unique_ptr<LoopDevice> loop;
    std::unique_ptr<DriveTable> table;
};

TEST_F(VolumeTakeover, MountedPartitionIsUnmountedBeforeTheFirstWrite) {
    LogCapture log;
    MountVolume(1);
    // Dirty data that only reaches the disk when the file system is
    // unmounted: if that happened after the zeroing, it would show.
    {
        std::vector<char> data(1 << 20, 0x55);
        int fd = open((drive().partitions[0].mountPoint + "/dirty").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
    }

    RunZeroJob(*table, false);

    EXPECT_EQ(drive().status.load(), DriveStatus::Done);
    EXPECT_FALSE(Mounted(loop->PartitionPath(1)));
    EXPECT_EQ(drive().partitions[0].volumeHandle, -1);
    auto data = ReadAllDirect(loop->Path(), DiskSize);
    ASSERT_EQ(data.size(), DiskSize);
    EXPECT_EQ(FirstOtherThan(data, 0), -1);
    const std::string volume = loop->PartitionPath(1);
    int lock = log.IndexOf("Attempting to Lock Volume " + volume + " to prepare for write.");
    int dismount = log.IndexOf("Unmounting Volume " + volume + " to prepare for write.");
    EXPECT_GE(lock, 0);
    EXPECT_GT(dismount, lock);
    EXPECT_FALSE(log.Contains("Warning:"));
    // Partitions without a volume are passed over.
    EXPECT_FALSE(log.Contains("Volume  to prepare"));
}

TEST_F(VolumeTakeover, BusyVolumeIsDetachedByForceAfterTwentyTries) {
    LogCapture log;
    MountVolume(2);
    int held = open((drive().partitions[1].mountPoint + "/lost+found").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);

    auto start = std::chrono::steady_clock::now();
    RunZeroJob(*table, false);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const std::string volume = loop->PartitionPath(2);
    EXPECT_EQ(drive().status.load(), DriveStatus::Done);
    EXPECT_FALSE(Mounted(volume));
    // Twenty attempts with a pause after each one, the last included.
    EXPECT_GE(seconds, 10.0);
    int busy = log.IndexOf("ERROR: " + volume + " Failed with error code 16: Device or resource busy");
    int warning = log.IndexOf("Warning: Failed to lock Volume " + volume + ".");
    EXPECT_GE(busy, 0);
    EXPECT_GT(warning, busy);
    EXPECT_GT(log.IndexOf("Unmounting Volume " + volume + " to prepare for write."), warning);
    EXPECT_FALSE(log.Contains("Warning: Failed to Dismount Volume"));
    auto data = ReadAllDirect(loop->Path(), DiskSize);
    ASSERT_EQ(data.size(), DiskSize);
    EXPECT_EQ(FirstOtherThan(data, 0), -1);
    // The detached file system was shut down: closing its last file writes
    // nothing more over the zeroed drive.
    close(held);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    data = ReadAllDirect(loop->Path(), DiskSize);
    EXPECT_EQ(FirstOtherThan(data, 0), -1) << "the old file system wrote after the forced dismount";
}

TEST_F(VolumeTakeover, BusyFuseVolumeLetsGoOfTheDriveBeforeTheZeroing) {
    if (!HaveTool("mkntfs") || !HaveTool("ntfs-3g")) GTEST_SKIP() << "needs mkntfs and ntfs-3g";
    LogCapture log;
    const std::string volume = loop->PartitionPath(2);
    RunOrFail({"mkntfs", "-Q", "-F", "-q", volume});
    const std::string point = dir / "ntfs";
    std::filesystem::create_directories(point);
    RunOrFail({"ntfs-3g", volume, point});
    drive().partitions[1].volumePath = volume;
    drive().partitions[1].mountPoint = point;
    // A file held open with unwritten data: the file system server would
    // write it, and its own unmount, when the file closes.
    int held = open((point + "/busy").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    std::vector<char> data(256 << 10, 0x55);
    ASSERT_EQ(write(held, data.data(), data.size()), static_cast<ssize_t>(data.size()));

    RunZeroJob(*table, false);

    EXPECT_EQ(drive().status.load(), DriveStatus::Done);
    EXPECT_FALSE(Mounted(volume));
    EXPECT_FALSE(log.Contains("is still in use")) << "the ended connection lets go of the drive";
    close(held);
    // Give the server its time to unmount, and push out what it wrote.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    test::Run({"sync"});
    auto disk = ReadAllDirect(loop->Path(), DiskSize);
    ASSERT_EQ(disk.size(), DiskSize);
    EXPECT_EQ(FirstOtherThan(disk, 0), -1) << "the file system server wrote after the forced dismount";
}

TEST_F(VolumeTakeover, VolumeThatCannotBeOpenedStopsTheTakeOver) {
    LogCapture log;
    MountVolume(1);
    MountVolume(3);
    drive().partitions[1].volumePath = "/dev/tarnwick-no-such-volume";

    EXPECT_EQ(LockAndDismountVolumes(drive()), 0);
    // The first volume is taken and held: it cannot be mounted again.
    EXPECT_GE(drive().partitions[0].volumeHandle, 0);
    EXPECT_FALSE(Mounted(loop->PartitionPath(1)));
    EXPECT_NE(test::Run({"mount", loop->PartitionPath(1), dir / "again"}).exitCode, 0);
    // The third is not touched.
    EXPECT_EQ(drive().partitions[2].volumeHandle, -1);
    EXPECT_TRUE(Mounted(loop->PartitionPath(3)));
    EXPECT_TRUE(log.Contains("ERROR: /dev/tarnwick-no-such-volume Failed with error code 2: "));
    EXPECT_TRUE(log.Contains("Error: Failed to open Volume /dev/tarnwick-no-such-volume."));
    UnlockVolumes(drive());
    for (const auto& partition : drive().partitions) EXPECT_EQ(partition.volumeHandle, -1);

    // The same drive given to the zero job: it fails and writes nothing.
    std::vector<unsigned char> before = ReadAllDirect(loop->Path(), 1 << 20);
    RunZeroJob(*table, false);
    EXPECT_EQ(drive().status.load(), DriveStatus::Failed);
    EXPECT_EQ(drive().statusText, "Failed to Lock & Dismount Volume(s).");
    EXPECT_EQ(drive().driveBytes.load(), 0u);
    EXPECT_EQ(drive().driveHandle, -1);
    for (const auto& partition : drive().partitions) EXPECT_EQ(partition.volumeHandle, -1);
    EXPECT_EQ(ReadAllDirect(loop->Path(), 1 << 20), before);
    EXPECT_TRUE(Mounted(loop->PartitionPath(3)));
}

}  // namespace
}  // namespace tarnwick::test
