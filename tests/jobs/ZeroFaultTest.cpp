// Drives that fail writes or vanish while being zeroed: a loop device in
// direct-io mode over a FUSE file (FaultyFile) that fails or stalls writes
// where it is told to; killing the server makes the device go as an
// unplugged drive does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/ProcessState.h"
#include "jobs/zero/ZeroJob.h"
#include "platform/linux/BlockDevice.h"
#include "platform/linux/SysRoot.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/jobs/JobFixture.h"

extern char** environ;

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t DiskSize = 64 * MiB;

struct WriteFault {
    const char* name;
    std::vector<std::string> faults;
    bool bootOnly;
    PartitionStyle style;
    const char* statusText;
    uint64_t driveBytes;  // where the drive's count stops
};

const WriteFault writeFaults[] = {
    {"SecondRequest", {"--fail-at", std::to_string(30 * MiB)}, false, PartitionStyle::Mbr, "Write error.", 25 * MiB},
    {"FromAnOffsetOn", {"--fail-from", std::to_string(50 * MiB)}, false, PartitionStyle::Mbr, "Write error.", 50 * MiB},
    {"LastSector", {"--fail-at", std::to_string(DiskSize - 512)}, false, PartitionStyle::Mbr, "Write error.", 50 * MiB},
    {"BootMbrSector", {"--fail-at", "0"}, true, PartitionStyle::Mbr, "Possible failure during Zeroing of MBR", 0},
    // The boot areas are cleared as far as they can be: 66 of 67 sectors.
    {"BootPrimaryGpt", {"--fail-at", "1024"}, true, PartitionStyle::Gpt, "Possible failure during Zeroing of MBR",
     66 * 512},
};

void PrintTo(const WriteFault& c, std::ostream* out) { *out << c.name; }

class ZeroWriteFault : public ::testing::TestWithParam<WriteFault> {};

TEST_P(ZeroWriteFault, FailedWriteFailsTheJob) {
    REQUIRE_FUSE();
    const WriteFault& c = GetParam();
    LogCapture log;
    FaultyFile file(DiskSize, c.faults);
    ASSERT_TRUE(file.Ready());
    LoopDevice loop(file.Path());
    ASSERT_TRUE(loop.Ok());
    auto table = NewTable();
    DriveRecord& drive = table->records[0];
    DescribeDrive(drive, loop.Path(), DiskSize, 512, c.style);

    RunZeroJob(*table, c.bootOnly);

    EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
    EXPECT_EQ(drive.statusText, c.statusText);
    EXPECT_EQ(drive.driveBytes.load(), c.driveBytes);
    EXPECT_EQ(drive.driveHandle, -1);
    int systemError = log.IndexOf("ERROR: " + loop.Path() + " Failed with error code 5: Input/output error");
    int failedWrite = log.IndexOf("Failed write to " + loop.Name() + " (Disk 0) at offset ");
    EXPECT_GE(systemError, 0);
    EXPECT_GT(failedWrite, systemError);
    if (!c.bootOnly) {
        EXPECT_TRUE(log.Contains("Failed write to " + loop.Name() + " (Disk 0) at offset " +
                                 std::to_string(c.driveBytes) + " "));
        EXPECT_GT(log.IndexOf("Error: Failed to write to " + loop.Path() + " at offset " +
                              std::to_string(c.driveBytes) + " "),
                  failedWrite);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ZeroWriteFault, ::testing::ValuesIn(writeFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZeroVanish, DriveThatGoesWhileZeroingEndsDeviceNoLongerExists) {
    REQUIRE_FUSE();
    LogCapture log;
    FaultyFile file(DiskSize, {"--stall-from", std::to_string(30 * MiB)});
    ASSERT_TRUE(file.Ready());
    LoopDevice loop(file.Path());
    ASSERT_TRUE(loop.Ok());
    auto table = NewTable();
    DriveRecord& drive = table->records[0];
    DescribeDrive(drive, loop.Path(), DiskSize, 512);

    runState = RunState::Idle;
    StartZeroJob(*table, {}, {});
    runState = RunState::Running;
    // The second request hangs in the server; then the server goes.
    ASSERT_TRUE(WaitFor([&] { return access(file.Marker().c_str(), F_OK) == 0; }, 30));
    file.Kill();
    ASSERT_TRUE(WaitFor([&] { return drive.workerFinished.load(); }, 30));
    drive.workerThread.join();
    runState = RunState::Idle;

    EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
    EXPECT_EQ(drive.statusText, "Device no longer exists.");
    EXPECT_EQ(drive.driveBytes.load(), 25 * MiB);
    EXPECT_EQ(drive.driveHandle, -1);
    EXPECT_TRUE(log.Contains("Failed write to " + loop.Name() + " (Disk 0) at offset " + std::to_string(25 * MiB)));
    EXPECT_FALSE(log.Contains("Error: Failed to write to"));
}

// A device whose sysfs node has gone is gone; one that is still there only
// failed. Never decided by opening the /dev node.
TEST(DeviceVanished, TellsAGoneDeviceFromAFailingOne) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice loop(1 * MiB);
    ASSERT_TRUE(loop.Ok());
    int fd = open(loop.Path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(platform::DeviceVanished(fd, EIO));
    EXPECT_FALSE(platform::DeviceVanished(fd, EINVAL));
    EXPECT_FALSE(platform::DeviceVanished(fd, ENOSPC));
    EXPECT_TRUE(platform::DeviceVanished(fd, ENODEV));
    EXPECT_TRUE(platform::DeviceVanished(fd, ENXIO));

    TempDir emptyRoot;  // a system whose /sys no longer lists the device
    const std::string savedRoot = platform::SysRoot();
    platform::SetSysRoot(emptyRoot.Path());
    EXPECT_TRUE(platform::DeviceVanished(fd, EIO));
    EXPECT_FALSE(platform::DeviceVanished(fd, EINVAL));
    platform::SetSysRoot(savedRoot);
    close(fd);
}

}  // namespace
}  // namespace tarnwick::test
