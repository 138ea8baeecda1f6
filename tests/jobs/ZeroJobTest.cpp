// The whole-drive zero job on real loop devices.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/ProcessState.h"
#include "jobs/zero/ZeroJob.h"
#include "platform/linux/SysRoot.h"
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
    EXPECT_TRUE(log.Contains("Zero drive called on  (Disk 2)"));
}

TEST(ZeroJob, AbortWhileZeroingStopsBetweenRequests) {
    TARNWICK_REQUIRE_LOOP();
    LogCapture log;
    const uint64_t size = 4096 * MiB;
    LoopDevice loop(size);
    ASSERT_TRUE(loop.Ok());
    auto table = NewTable();
    DriveRecord& drive = table->records[0];
    DescribeDrive(drive, loop.Path(), size, 512);

    runState = RunState::Idle;
    StartZeroJob(*table, false, {});
    runState = RunState::Running;
    while (drive.driveBytes.load() == 0 && !drive.workerFinished.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    runState = RunState::Aborting;
    while (!drive.workerFinished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    drive.workerThread.join();
    runState = RunState::Idle;

    EXPECT_EQ(drive.status.load(), DriveStatus::Aborted);
    EXPECT_EQ(drive.statusText, "User abort");
    EXPECT_GT(drive.driveBytes.load(), 0u);
    EXPECT_LT(drive.driveBytes.load(), size);
    EXPECT_EQ(drive.driveBytes.load() % ZeroBlockSize, 0u);
    EXPECT_EQ(drive.driveHandle, -1);
    EXPECT_TRUE(log.Contains("Drive " + loop.Name() + " (Disk 0):\\ aborted by user."));
}

TEST(ZeroJob, AbortBeforeTheRunStartsTouchesNothing) {
    TARNWICK_REQUIRE_LOOP();
    LogCapture log;
    LoopDevice loop(4 * MiB);
    ASSERT_TRUE(loop.Ok());
    loop.Fill(0xAA);
    auto table = NewTable();
    DriveRecord& drive = table->records[0];
    DescribeDrive(drive, loop.Path(), 4 * MiB, 512, PartitionStyle::Mbr, 3);

    runState = RunState::Idle;
    StartZeroJob(*table, false, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the worker is waiting
    EXPECT_EQ(drive.status.load(), DriveStatus::Waiting);
    runState = RunState::Aborting;
    while (!drive.workerFinished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    drive.workerThread.join();
    runState = RunState::Idle;

    EXPECT_EQ(drive.status.load(), DriveStatus::Aborted);
    EXPECT_EQ(drive.statusText, "User aborted.");
    EXPECT_EQ(drive.driveBytes.load(), 0u);
    EXPECT_TRUE(log.Contains("Zero " + loop.Name() + " (Disk 3) aborted by user."));
    EXPECT_FALSE(log.Contains("Zero drive called on"));
    auto data = ReadAllDirect(loop.Path(), 4 * MiB);
    EXPECT_EQ(FirstOtherThan(data, 0xAA), -1);
}

// A device that ends before the size recorded at discovery is zeroed to
// its real end; the refused request beyond it is no failure.
TEST(ZeroJob, DeviceShorterThanRecordedIsZeroedToItsEnd) {
    TARNWICK_REQUIRE_LOOP();
    LogCapture log;
    const uint64_t real = 30 * MiB;
    LoopDevice loop(real);
    ASSERT_TRUE(loop.Ok());
    loop.Fill(0xAA);
    auto table = NewTable();
    DriveRecord& drive = table->records[0];
    DescribeDrive(drive, loop.Path(), real + 2ull * ZeroBlockSize, 512);
    RunZeroJob(*table, false);
    EXPECT_EQ(drive.status.load(), DriveStatus::Done);
    EXPECT_EQ(drive.driveBytes.load(), real);
    EXPECT_EQ(FirstOtherThan(ReadAllDirect(loop.Path(), real), 0), -1);
}

TEST(ZeroJob, NothingSelectedStartsNoWorkerAndFailsTheStart) {
    LogCapture log;
    auto table = NewTable();
    table->records[0].devicePath = "/dev/loop-not-selected";
    runState = RunState::Idle;
    StartZeroJob(*table, false, {});
    EXPECT_EQ(runState.load(), RunState::StartFailed);
    EXPECT_FALSE(table->records[0].workerThread.joinable());
    EXPECT_TRUE(log.Contains("Error: No Zero Threads Created. Aborting..."));
    runState = RunState::Idle;
}

TEST(ZeroJob, DriveThatCannotBeOpenedFails) {
    LogCapture log;
    auto table = NewTable();
    DescribeDrive(table->records[0], "/dev/tarnwick-no-such-disk", 4 * MiB, 512, PartitionStyle::Mbr, 7);
    RunZeroJob(*table, false);
    EXPECT_EQ(table->records[0].status.load(), DriveStatus::Failed);
    EXPECT_EQ(table->records[0].statusText, "Failed to open drive.");
    EXPECT_TRUE(log.Contains("ERROR: /dev/tarnwick-no-such-disk Failed with error code 2: "));
    EXPECT_TRUE(log.Contains("Error: Failed to open tarnwick-no-such-disk (Disk 7) for write access."));
}

// Under a test root every device path is the root's: a job on the drive
// "/dev/sdz" of a built tree writes the tree's file, never a disk of this
// machine that happens to have the same name.
TEST(ZeroJob, DevicesAreOpenedUnderTheSystemRoot) {
    TempDir root;
    std::filesystem::create_directories(root / "dev");
    constexpr uint64_t Size = 4 << 20;
    {
        std::ofstream disk(root / "dev/sdz", std::ios::binary);
        std::vector<char> bytes(Size, '\xAA');
        disk.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    platform::SetSysRoot(root.Path());
    auto table = NewTable();
    DescribeDrive(table->records[0], "/dev/sdz", Size, 512);
    table->records[0].selected = true;
    RunZeroJob(*table, false);
    platform::SetSysRoot("");

    EXPECT_EQ(table->records[0].status.load(), DriveStatus::Done) << table->records[0].statusText;
    auto data = ReadAllDirect(root / "dev/sdz", Size);
    ASSERT_EQ(data.size(), Size);
    EXPECT_EQ(FirstOtherThan(data, 0), -1);
}

}  // namespace
}  // namespace tarnwick::test
