// Drives the kernel keeps writes off: a read-only loop device (losetup -r)
// and one marked read-only afterwards (blockdev --setro), as a stick's
// write-protect switch shows. A job that writes says so and leaves the drive
// as it was; a drive that turns read-only during the write says the same.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/ProcessState.h"
#include "jobs/write/WriteJob.h"
#include "jobs/zero/ZeroJob.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t Size = 8 * MiB;

struct ProtectCase {
    const char* name;
    bool attachReadOnly;  // losetup -r, else blockdev --setro after attaching
    bool zero;            // the zero job, else the write job
};

class WriteProtectedDrive : public ::testing::TestWithParam<ProtectCase> {};

TEST_P(WriteProtectedDrive, FailsBeforeAnythingIsWritten) {
    TARNWICK_REQUIRE_LOOP();
    const ProtectCase& c = GetParam();
    LogCapture log;
    TempDir dir;
    WriteFileBytes(dir / "stick.img", std::vector<unsigned char>(Size, 0xAA));
    WriteFileBytes(dir / "image.bin", PatternBytes(2 * MiB, 3));
    LoopDevice stick(dir / "stick.img", 512, true, c.attachReadOnly);
    ASSERT_TRUE(stick.Ok());
    if (!c.attachReadOnly) RunOrFail({"blockdev", "--setro", stick.Path()});

    auto table = NewTable();
    DriveRecord& drive = table->records[0];
    DescribeDrive(drive, stick.Path(), Size, 512, PartitionStyle::Mbr, 1);
    if (c.zero) {
        RunZeroJob(*table, false);
    } else {
        EXPECT_EQ(RunWriteJob(*table, {dir / "image.bin", true, false}), RunState::Idle);
    }

    EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
    EXPECT_EQ(drive.statusText, "Drive is write-protected.");
    EXPECT_EQ(drive.driveBytes.load(), 0u);
    EXPECT_EQ(drive.driveHandle, -1);
    EXPECT_TRUE(log.Contains("Error: Drive " + stick.Name() + " (Disk 1) is write-protected."));
    EXPECT_FALSE(log.Contains("Could not write first block"));
    EXPECT_EQ(FirstOtherThan(ReadAllDirect(dir / "stick.img", Size), 0xAA), -1);
    if (!c.attachReadOnly) RunOrFail({"blockdev", "--setrw", stick.Path()});
}

const ProtectCase protectCases[] = {
    {"WriteOnReadOnlyLoop", true, false},
    {"WriteOnSetReadOnly", false, false},
    {"ZeroOnReadOnlyLoop", true, true},
    {"ZeroOnSetReadOnly", false, true},
};

INSTANTIATE_TEST_SUITE_P(Protections, WriteProtectedDrive, ::testing::ValuesIn(protectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The drive is marked read-only while a write past 4 MiB is held: the next
// write is refused by the kernel (EPERM), and the drive says why.
TEST(WriteProtectedDrive, TurningReadOnlyDuringTheWriteIsTold) {
    REQUIRE_FUSE();
    LogCapture log;
    TempDir dir;
    constexpr uint64_t ImageSize = 12 * MiB;
    WriteFileBytes(dir / "image.bin", PatternBytes(ImageSize, 5));
    FaultyFile held(ImageSize + 4 * MiB, {"--hold-from", std::to_string(4 * MiB)});
    ASSERT_TRUE(held.Ready());
    LoopDevice stick(held.Path());
    ASSERT_TRUE(stick.Ok());
    auto table = NewTable();
    DriveRecord& drive = table->records[0];
    DescribeDrive(drive, stick.Path(), ImageSize + 4 * MiB, 512, PartitionStyle::Mbr, 2);

    runState = RunState::Idle;
    currentAction = ActionType::Write;
    StartWriteJob(*table, {dir / "image.bin", false, false}, {}, {});
    runState = RunState::Running;
    const bool reached = held.Held();
    RunOrFail({"blockdev", "--setro", stick.Path()});
    held.Release();
    drive.workerThread.join();
    runState = RunState::Idle;
    currentAction = ActionType::Zero;
    RunOrFail({"blockdev", "--setrw", stick.Path()});
    ASSERT_TRUE(reached) << "the write reached the held part of the drive";

    EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
    EXPECT_EQ(drive.statusText, "Drive is write-protected.");
    EXPECT_TRUE(log.Contains("Error: Drive " + stick.Name() + " (Disk 2) is write-protected."));
}

}  // namespace
}  // namespace tarnwick::test
