// The real-capacity check on loop drives: a FUSE file that reports 64 MiB
// and keeps 16 (bytes past 16 MiB wrap to the start, as on a counterfeit
// stick) fails its Zero and its Write before either writes anything; a
// genuine drive is checked, left byte for byte as it was, and its job runs.
#include <gtest/gtest.h>

#include "common/ProcessState.h"
#include "jobs/write/WriteJob.h"
#include "jobs/zero/ZeroJob.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;

void RunZeroWithCheck(DriveTable& table, bool bootOnly) {
    runState = RunState::Idle;
    JobOptions options;
    options.bootOnly = bootOnly;
    options.checkCapacity = true;
    StartZeroJob(table, options, [](const std::string& text) { ADD_FAILURE() << "message box: " << text; });
    ASSERT_NE(runState.load(), RunState::StartFailed);
    runState = RunState::Running;
    for (DriveRecord& drive : table.records)
        if (drive.workerThread.joinable()) drive.workerThread.join();
    runState = RunState::Idle;
}

TEST(CapacityCheck, CounterfeitDriveFailsBeforeItsJobWritesAnything) {
    REQUIRE_FUSE();
    const std::vector<unsigned char> real = PatternBytes(16 * MiB, 5);
    TempDir dir;
    WriteFileBytes(dir / "image.img", PatternBytes(4 * MiB, 9));
    for (const char* job : {"zero", "write"}) {
        SCOPED_TRACE(job);
        FaultyFile fake(64 * MiB, {"--wrap-from", std::to_string(16 * MiB)}, &real);
        ASSERT_TRUE(fake.Ready());
        LoopDevice loop(fake.Path());
        ASSERT_TRUE(loop.Ok());
        auto table = NewTable();
        DescribeDrive(table->records[0], loop.Path(), 64 * MiB, 512);
        LogCapture log;
        if (std::string(job) == "zero") {
            RunZeroWithCheck(*table, false);
        } else {
            JobOptions options;
            options.imagePath = dir / "image.img";
            options.checkCapacity = true;
            RunWriteJob(*table, options);
        }
        DriveRecord& drive = table->records[0];
        EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
        EXPECT_EQ(drive.statusText, "Fake capacity: only 16.0 MB usable.");
        EXPECT_TRUE(log.Contains("only 16.0 MB of 64.0 MB usable. Markers lost at offsets 16777216 (holds the marker of "));
        EXPECT_FALSE(log.Contains("Writing image"));
        EXPECT_TRUE(ReadAllDirect(loop.Path(), 16 * MiB) == real);
    }
}

TEST(CapacityCheck, GenuineDriveIsLeftAsItWasAndItsJobRuns) {
    TARNWICK_REQUIRE_LOOP();
    constexpr uint64_t size = 96 * MiB + 512;  // its last MiB on no MiB boundary
    const std::vector<unsigned char> before = PatternBytes(size, 3);
    LoopDevice loop(size);
    ASSERT_TRUE(loop.Ok());
    WriteBytes(loop.Path(), 0, before);
    auto table = NewTable();
    DescribeDrive(table->records[0], loop.Path(), size, 512);
    LogCapture log;
    RunZeroWithCheck(*table, true);
    DriveRecord& drive = table->records[0];
    EXPECT_EQ(drive.status.load(), DriveStatus::Done) << drive.statusText;
    EXPECT_TRUE(log.Contains("markers read back, up to offset 99615232."));
    const std::vector<unsigned char> after = ReadAllDirect(loop.Path(), size);
    ASSERT_EQ(after.size(), size);
    EXPECT_EQ(FirstOtherThan(after, 0, 0, 512), -1);  // the MBR sector, zeroed by the job
    EXPECT_TRUE(std::equal(before.begin() + 512, before.end(), after.begin() + 512));
}

}  // namespace
}  // namespace tarnwick::test
