// The whole-drive zero job on real loop devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/ProcessState.h"
#include "jobs/zero/ZeroJob.h"
#include "platform/linux/SysRoot.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;

TEST(ZeroJob, ZeroesSelectedDrivesSideBySideAndLeavesOthersAlone) {
    TARNWICK_REQUIRE_LOOP();
    LogCapture log;
    // Not a multiple of 25 MiB: the last request ends inside the drive's end.
    const uint64_t oddSize = 100 * MiB + 512;
    const uint64_t exactSize = 2ull * ZeroBlockSize;
    const uint64_t otherSize = 8 * MiB;
    LoopDevice odd(oddSize), exact(exactSize), other(otherSize);
    ASSERT_TRUE(odd.Ok() && exact.Ok() && other.Ok());
    odd.Fill(0xAA);
    exact.Fill(0xAA);
    other.Fill(0xAA);

    auto table = NewTable();
    DescribeDrive(table->records[0], odd.Path(), oddSize, 512, PartitionStyle::Mbr, 0);
    DescribeDrive(table->records[1], other.Path(), otherSize, 512, PartitionStyle::Mbr, 1);
    table->records[1].selected = false;
    DescribeDrive(table->records[2], exact.Path(), exactSize, 512, PartitionStyle::Gpt, 2);
    table->records[2].displayName.clear();  // loop devices may have no name

    RunZeroJob(*table, false);

    for (int slot : {0, 2}) {
        DriveRecord& drive = table->records[slot];
        SCOPED_TRACE(drive.devicePath);
        EXPECT_EQ(drive.status.load(), DriveStatus::Done);
        EXPECT_EQ(drive.statusText, "");
        EXPECT_EQ(drive.driveBytes.load(), drive.diskSize);
        EXPECT_GT(drive.startTime.load(), 0);
        EXPECT_EQ(drive.driveHandle, -1);
        auto data = ReadAllDirect(drive.devicePath, drive.diskSize);
        ASSERT_EQ(data.size(), drive.diskSize);
        EXPECT_EQ(FirstOtherThan(data, 0), -1);
    }
    EXPECT_EQ(table->records[1].status.load(), DriveStatus::Waiting);
    EXPECT_FALSE(table->records[1].workerThread.joinable());
    auto untouched = ReadAllDirect(other.Path(), otherSize);
    ASSERT_EQ(untouched.size(), otherSize);
    EXPECT_EQ(FirstOtherThan(untouched, 0xAA), -1);

    EXPECT_TRUE(log.Contains("Created 2 Zero Threads. Zeroing Starting Soon..."));
    EXPECT_TRUE(log.Contains("Zero drive called on " + odd.Name() + " (Disk 0)"));
    EXPECT_TRUE(log.Contains("Zero drive called on " + exact.Path() + " (Disk 2)")) << "no name: the device path";
}

// The drive holds the second request until the abort has been asked for:
// the job ends after it, the third never sent.
TEST(ZeroJob, AbortWhileZeroingStopsBetweenRequests) {
    REQUIRE_FUSE();
    LogCapture log;
    const uint64_t size = 4 * uint64_t{ZeroBlockSize};
    FaultyFile held(size, {"--hold-from", std::to_string(ZeroBlockSize + MiB)});
    ASSERT_TRUE(held.Ready());
    LoopDevice loop(held.Path());
    ASSERT_TRUE(loop.Ok());
    auto table = NewTable();
    DriveRecord& drive = table->records[0];
    DescribeDrive(drive, loop.Path(), size, 512);

    runState = RunState::Idle;
    StartZeroJob(*table, {}, {});
    runState = RunState::Running;
    const bool reached = held.Held();
    runState = RunState::Aborting;
    held.Release();
    drive.workerThread.join();
    runState = RunState::Idle;
    ASSERT_TRUE(reached) << "the zeroing reached the held part of the drive";

    EXPECT_EQ(drive.status.load(), DriveStatus::Aborted);
    EXPECT_EQ(drive.statusText, "User abort");
    EXPECT_EQ(drive.driveBytes.load(), 2 * uint64_t{ZeroBlockSize});
    EXPECT_EQ(drive.driveHandle, -1);
    EXPECT_TRUE(log.Contains("Drive " + loop.Name() + " (Disk 0):\\ aborted by user."));
}

// Workers released before the run starts touch nothing: by an abort, or
// because the run could not be started at all (then nobody aborted them).
TEST(ZeroJob, WorkersReleasedBeforeTheRunStartsTouchNothing) {
    TARNWICK_REQUIRE_LOOP();
    struct Release {
        RunState state;
        DriveStatus status;
        const char* text;
    };
    for (const Release& release : {Release{RunState::Aborting, DriveStatus::Aborted, "User aborted."},
                                   Release{RunState::StartFailed, DriveStatus::Failed, "Run not started."}}) {
        LogCapture log;
        LoopDevice loop(4 * MiB);
        ASSERT_TRUE(loop.Ok());
        loop.Fill(0xAA);
        auto table = NewTable();
        DriveRecord& drive = table->records[0];
        DescribeDrive(drive, loop.Path(), 4 * MiB, 512, PartitionStyle::Mbr, 3);

        runState = RunState::Idle;
        StartZeroJob(*table, {}, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the worker is waiting
        EXPECT_EQ(drive.status.load(), DriveStatus::Waiting);
        runState = release.state;
        drive.workerThread.join();
        runState = RunState::Idle;

        EXPECT_EQ(drive.status.load(), release.status);
        EXPECT_EQ(drive.statusText, release.text);
        EXPECT_EQ(drive.driveBytes.load(), 0u);
        EXPECT_EQ(log.Contains("Zero " + loop.Name() + " (Disk 3) aborted by user."),
                  release.state == RunState::Aborting);
        EXPECT_FALSE(log.Contains("Zero drive called on"));
        EXPECT_EQ(FirstOtherThan(ReadAllDirect(loop.Path(), 4 * MiB), 0xAA), -1);
    }
}

// The drive written is the drive listed: a device that is no longer the one
// discovery saw is refused before anything is written, whatever took its
// place under the same /dev name.
struct ChangeCase {
    const char* name;
    std::function<bool(LoopDevice& loop, DriveRecord& drive, TempDir& dir)> change;
    const char* statusText;
};

const ChangeCase changeCases[] = {
    {"Grown", [](LoopDevice&, DriveRecord& drive, TempDir&) { drive.diskSize -= MiB; return true; },
     "Drive changed since it was listed. Refresh drives."},
    {"Shrunk", [](LoopDevice&, DriveRecord& drive, TempDir&) { drive.diskSize += 2ull * ZeroBlockSize; return true; },
     "Drive changed since it was listed. Refresh drives."},
    {"OtherSerial", [](LoopDevice&, DriveRecord& drive, TempDir&) { drive.serialNumber = "AA0001"; return true; },
     "Drive changed since it was listed. Refresh drives."},
    // Another file of the same size on the same loop number: same device
    // number, same size, no serial; only the disk sequence tells.
    {"SameNumberOtherFile",
     [](LoopDevice& loop, DriveRecord&, TempDir& dir) {
         const std::string other = dir / "other.img";
         std::filesystem::copy_file(loop.BackingFile(), other);
         return loop.ReplaceBackingFile(other);
     },
     "Drive changed since it was listed. Refresh drives."},
    {"Detached", [](LoopDevice& loop, DriveRecord&, TempDir&) { loop.Detach(); return true; },
     "Device no longer exists."},
};

class ZeroChangedDrive : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ZeroChangedDrive, IsRefusedAndUntouched) {
    TARNWICK_REQUIRE_LOOP();
    LogCapture log;
    TempDir dir;
    const uint64_t size = 8 * MiB;
    LoopDevice loop(size);
    ASSERT_TRUE(loop.Ok());
    loop.Fill(0xAA);
    auto table = NewTable();
    DriveRecord& drive = table->records[0];
    DescribeDrive(drive, loop.Path(), size, 512);
    if (!GetParam().change(loop, drive, dir)) GTEST_SKIP() << "the loop number was taken in between";

    RunZeroJob(*table, false);

    EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
    EXPECT_EQ(drive.statusText, GetParam().statusText);
    EXPECT_EQ(drive.driveBytes.load(), 0u);
    EXPECT_EQ(drive.driveHandle, -1);
    EXPECT_EQ(FirstOtherThan(ReadAllDirect(loop.BackingFile(), size), 0xAA), -1);
    EXPECT_EQ(log.Count("Zero drive called on"), 1);
}

INSTANTIATE_TEST_SUITE_P(Changes, ZeroChangedDrive, ::testing::ValuesIn(changeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program's lock on the drive: the Part's open failure.
TEST(ZeroJob, DriveThatCannotBeOpenedFails) {
    TARNWICK_REQUIRE_LOOP();
    LogCapture log;
    LoopDevice loop(4 * MiB);
    ASSERT_TRUE(loop.Ok());
    int holder = open(loop.Path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    auto table = NewTable();
    DescribeDrive(table->records[0], loop.Path(), 4 * MiB, 512, PartitionStyle::Mbr, 7);
    RunZeroJob(*table, false);
    close(holder);
    EXPECT_EQ(table->records[0].status.load(), DriveStatus::Failed);
    EXPECT_EQ(table->records[0].statusText, "Failed to open drive.");
    EXPECT_TRUE(log.Contains("ERROR: " + loop.Path() + " Failed with error code 11: "));
    EXPECT_TRUE(log.Contains("Error: Failed to open " + loop.Name() + " (Disk 7) for write access."));
}

// Under a test root every device path is the root's, and only a block node
// of a loop device of this machine, with the listed number, is ever opened:
// a test tree never reaches a disk of the machine, and a regular file left
// in its /dev is never written as a drive.
TEST(ZeroJob, UnderATestRootOnlyTheListedLoopDeviceIsOpened) {
    TARNWICK_REQUIRE_LOOP();
    LogCapture log;
    constexpr uint64_t Size = 4 * MiB;
    LoopDevice loop(Size);
    ASSERT_TRUE(loop.Ok());
    loop.Fill(0xAA);
    struct stat real {};
    ASSERT_EQ(stat(loop.Path().c_str(), &real), 0);

    TempDir root;
    std::filesystem::create_directories(root / "dev");
    const dev_t notLoop = makedev(1, 0);  // a block device number that is no loop device
    for (dev_t device : {real.st_rdev, notLoop})
        std::filesystem::create_directories(root / ("sys/dev/block/" + std::to_string(major(device)) + ":" +
                                                    std::to_string(minor(device)) + "/loop"));
    {
        std::ofstream backing(root / ("sys/dev/block/" + std::to_string(major(real.st_rdev)) + ":" +
                                      std::to_string(minor(real.st_rdev)) + "/loop/backing_file"));
        backing << loop.BackingFile() << "\n";
    }
    {
        std::ofstream file(root / "dev/sdz", std::ios::binary);
        std::vector<char> bytes(Size, '\xAA');
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(mknod((root / "dev/sdy").c_str(), S_IFBLK | 0600, notLoop), 0);
    ASSERT_EQ(mknod((root / "dev/loopz").c_str(), S_IFBLK | 0600, real.st_rdev), 0);

    platform::SetSysRoot(root.Path());
    auto table = NewTable();
    DescribeDrive(table->records[0], "/dev/sdz", Size, 512);
    table->records[0].diskDevice = real.st_rdev;  // the file claims to be the loop device
    DescribeDrive(table->records[1], "/dev/sdy", Size, 512);
    DescribeDrive(table->records[2], "/dev/loopz", Size, 512);
    RunZeroJob(*table, false);
    platform::SetSysRoot("");

    for (int slot : {0, 1}) {
        EXPECT_EQ(table->records[slot].status.load(), DriveStatus::Failed) << slot;
        EXPECT_EQ(table->records[slot].statusText, "Drive changed since it was listed. Refresh drives.") << slot;
    }
    EXPECT_EQ(FirstOtherThan(ReadAllDirect(root / "dev/sdz", Size), 0xAA), -1);
    EXPECT_EQ(table->records[2].status.load(), DriveStatus::Done) << table->records[2].statusText;
    EXPECT_EQ(FirstOtherThan(ReadAllDirect(loop.Path(), Size), 0), -1);
}

TEST(ZeroJob, NothingSelectedStartsNoWorkerAndFailsTheStart) {
    LogCapture log;
    auto table = NewTable();
    table->records[0].devicePath = "/dev/loop-not-selected";
    runState = RunState::Idle;
    StartZeroJob(*table, {}, {});
    EXPECT_EQ(runState.load(), RunState::StartFailed);
    EXPECT_FALSE(table->records[0].workerThread.joinable());
    EXPECT_TRUE(log.Contains("Error: No Zero Threads Created. Aborting..."));
    runState = RunState::Idle;
}

}  // namespace
}  // namespace tarnwick::test
