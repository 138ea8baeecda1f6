// Taking mounted partitions away from the system before a zero job writes,
// on real partitions of loop devices (partx nodes) with ext4 on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <chrono>
#include <filesystem>

#include "common/ProcessState.h"
#include "jobs/frame/VolumeTakeover.h"
#include "jobs/zero/ZeroJob.h"
#include "platform/linux/MountTable.h"
#include "platform/linux/VolumeLock.h"
#include "tests/jobs/FaultyFileServer.h"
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

bool MountedAt(const std::string& point) {
    for (const platform::MountEntry& entry : platform::ReadMountTable())
        if (entry.mountPoint == point) return true;
    return false;
}

// A FUSE file system of an unprivileged user (nobody), mounted through
// fusermount in a folder of the user's, that names `source` as its source
// (fsname): the user's free choice.
class UsersFuseMount {
public:
    explicit UsersFuseMount(const std::string& source) {
        const passwd* user = getpwnam("nobody");
        if (!user || user->pw_uid == 0 || !HaveTool("setpriv")) return;
        chmod(dir_.Path().c_str(), 0755);
        for (const std::string& folder : {Point(), dir_ / "own"})
            if (mkdir(folder.c_str(), 0755) != 0 || chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0) return;
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(user->pw_uid),
                                      "--regid=" + std::to_string(user->pw_gid), "--clear-groups",
                                      TARNWICK_FAULTY_FILE, Point(), "--backing", dir_ / "own/backing",
                                      "--size", "1048576", "--mount-option", "fsname=" + source};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~UsersFuseMount() {
        Run({"umount", "-l", Point()});
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Ready() const { return pid_ > 0 && WaitFor([&] { return MountedAt(Point()); }, 10); }
    std::string Point() const { return dir_ / "mnt"; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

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
        std::string point = loop->MountPartition(n, dir / std::string("p").append(std::to_string(n)));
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
    EXPECT_GT(log.IndexOf("Unmounted " + drive().partitions[0].mountPoint + " (" + volume + ")."), lock);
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

// A mount whose source only names the drive's partition stands on no block
// device: a user's FUSE mount ("fsname=/dev/loopNp1") and a tmpfs of that
// name are left mounted, and the partition's real mount is taken over.
TEST_F(VolumeTakeover, AMountThatOnlyNamesAPartitionIsNotTheDrives) {
    REQUIRE_FUSE();
    LogCapture log;
    MountVolume(1);
    const std::string volume = loop->PartitionPath(1);
    UsersFuseMount users(volume);
    if (!users.Ready()) GTEST_SKIP() << "needs the user nobody, setpriv and fusermount";
    const std::string named = dir / "named";
    std::filesystem::create_directories(named);
    RunOrFail({"mount", "-t", "tmpfs", volume, named});

    RunZeroJob(*table, false);
    const bool tmpfsKept = MountedAt(named);
    if (tmpfsKept) test::Run({"umount", named});

    EXPECT_EQ(drive().status.load(), DriveStatus::Done) << drive().statusText;
    EXPECT_FALSE(Mounted(volume));
    EXPECT_TRUE(MountedAt(users.Point())) << "the user's mount is not the drive's";
    EXPECT_TRUE(tmpfsKept) << "a tmpfs is not the drive's";
    for (const std::string& point : {users.Point(), named}) EXPECT_FALSE(log.Contains("Unmounted " + point)) << point;
    EXPECT_TRUE(log.Contains("Unmounted " + drive().partitions[0].mountPoint + " (" + volume + ")."));
    EXPECT_EQ(FirstOtherThan(ReadAllDirect(loop->Path(), DiskSize), 0), -1);
}

// A file's contents as they stand; empty when it cannot be read.
std::string Contents(const std::string& path) { return ReadTextFile(path); }

void WriteFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    fsync(fd);
    close(fd);
}

// The take-over looks at the drive as it is when the job starts: partitions
// mounted after discovery (the record knows of no volume) and a file system
// mounted inside another one of the same drive, busy with a writer, are all
// taken over, innermost first, and nothing of them reaches the zeroed drive.
TEST_F(VolumeTakeover, EveryFileSystemOfTheDriveNowIsTakenOverInnermostFirst) {
    LogCapture log;
    const std::string outer = loop->MountPartition(1, dir / "outer");
    const std::string inner = loop->MountPartition(2, outer + "/inner");
    loop->MountPartition(3, dir / "third");
    int writer = open((inner + "/busy").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(writer, 0);
    std::vector<char> data(256 << 10, 0x55);
    ASSERT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));

    RunZeroJob(*table, false);

    EXPECT_EQ(drive().status.load(), DriveStatus::Done) << drive().statusText;
    for (int n = 1; n <= 3; ++n) EXPECT_FALSE(Mounted(loop->PartitionPath(n))) << n;
    // The inner one first: the outer one cannot go while it sits on it.
    EXPECT_LT(log.IndexOf("Attempting to Lock Volume " + loop->PartitionPath(2)),
              log.IndexOf("Attempting to Lock Volume " + loop->PartitionPath(1)));
    // The writer's file system was stopped: what it writes now goes nowhere.
    EXPECT_LT(write(writer, data.data(), data.size()), 0);
    close(writer);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto disk = ReadAllDirect(loop->Path(), DiskSize);
    ASSERT_EQ(disk.size(), DiskSize);
    EXPECT_EQ(FirstOtherThan(disk, 0), -1) << "a file system of the drive wrote after the take-over";
}

// What is not the drive's is never touched: another drive's file system
// mounted over this drive's mount point, with a file open on it. The job
// refuses, and the other file system stays mounted and writable.
TEST_F(VolumeTakeover, AnotherDrivesFileSystemMountedOverThisOneIsLeftAlone) {
    LogCapture log;
    const std::string point = loop->MountPartition(1, dir / "shared");
    LoopDevice other(DiskSize);
    ASSERT_TRUE(other.Ok());
    other.Partition("label: dos\n2048,20480,83\n");
    RunOrFail({"mkfs.ext4", "-q", "-F", other.PartitionPath(1)});
    other.MountPartition(1, point);
    WriteFile(point + "/before", "before");
    int held = open((point + "/held").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    const auto start = ReadAllDirect(loop->Path(), 4 << 20);

    RunZeroJob(*table, false);

    EXPECT_EQ(drive().status.load(), DriveStatus::Failed);
    EXPECT_EQ(drive().statusText, "Failed to Lock & Dismount Volume(s).");
    EXPECT_TRUE(log.Contains("Error: " + other.PartitionPath(1) + " is mounted on " + point));
    EXPECT_EQ(ReadAllDirect(loop->Path(), 4 << 20), start);
    EXPECT_TRUE(Mounted(other.PartitionPath(1)));
    EXPECT_EQ(Contents(point + "/before"), "before");
    WriteFile(point + "/after", "after");
    EXPECT_EQ(Contents(point + "/after"), "after");
    close(held);
}

// A device stacked on a partition of the drive is the drive's: its file
// system is taken over, and while the device itself stays (a loop device
// attached to the partition) the job refuses and names it.
TEST_F(VolumeTakeover, LoopDeviceOverAPartitionIsTakenOverAndRefusedWhileAttached) {
    LogCapture log;
    const std::string stacked = RunOrFail({"losetup", "--find", "--show", loop->PartitionPath(1)});
    const std::string node = stacked.substr(0, stacked.find('\n'));
    struct Detach {
        std::string node;
        ~Detach() { test::Run({"losetup", "-d", node}); }
    } detach{node};
    const std::string point = dir / "stacked";
    std::filesystem::create_directories(point);
    RunOrFail({"mount", node, point});

    RunZeroJob(*table, false);

    EXPECT_FALSE(Mounted(node));
    if (Mounted(node)) test::Run({"umount", "-l", point});
    EXPECT_EQ(drive().status.load(), DriveStatus::Failed);
    EXPECT_EQ(drive().statusText, "Failed to Lock & Dismount Volume(s).");
    EXPECT_TRUE(log.Contains("Error: " + node + " is still in use on"));
    EXPECT_TRUE(log.Contains("Attempting to Lock Volume " + node + " to prepare for write."));
    EXPECT_EQ(drive().driveBytes.load(), 0u);
}

// The kernel's own word: a drive that another program holds exclusively,
// whole or in part, is refused and left as it is.
TEST_F(VolumeTakeover, DriveHeldExclusivelyByAnotherProgramIsRefused) {
    for (const std::string& held : {loop->Path(), loop->PartitionPath(3)}) {
        LogCapture log;
        table = NewTable();
        DescribeDrive(drive(), loop->Path(), DiskSize, 512);
        const auto start = ReadAllDirect(loop->Path(), 4 << 20);
        int holder = open(held.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        ASSERT_GE(holder, 0) << held;
        RunZeroJob(*table, false);
        close(holder);
        EXPECT_EQ(drive().status.load(), DriveStatus::Failed) << held;
        EXPECT_EQ(drive().statusText, "Failed to Lock & Dismount Volume(s).") << held;
        EXPECT_TRUE(log.Contains("is in use by the system or another program.")) << held;
        EXPECT_EQ(ReadAllDirect(loop->Path(), 4 << 20), start) << held;
    }
}

// An abort while a busy volume is being waited for gives up before anything
// is shut down or detached: the file system stays mounted and whole, and a
// file written after the abort is kept.
TEST_F(VolumeTakeover, AbortDuringABusyTakeOverLeavesTheFileSystemWhole) {
    LogCapture log;
    const std::string point = loop->MountPartition(2, dir / "busy");
    int held = open((point + "/late").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(held, 0);

    runState = RunState::Idle;
    StartZeroJob(*table, {}, {});
    runState = RunState::Running;
    // The take-over has begun: the busy volume is being waited for.
    const std::string attempt = "Attempting to Lock Volume " + loop->PartitionPath(2);
    const bool waiting = WaitFor([&] { return log.Contains(attempt); }, 60);
    runState = RunState::Aborting;
    drive().workerThread.join();
    runState = RunState::Idle;
    ASSERT_TRUE(waiting) << "the take-over began";

    EXPECT_EQ(drive().status.load(), DriveStatus::Aborted);
    EXPECT_EQ(drive().statusText, "User abort");
    EXPECT_EQ(drive().driveBytes.load(), 0u);
    EXPECT_FALSE(log.Contains("Unmounting Volume"));
    ASSERT_TRUE(Mounted(loop->PartitionPath(2)));
    const std::string text = "written after the abort";
    ASSERT_EQ(write(held, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(held);
    RunOrFail({"umount", point});
    RunOrFail({"mount", loop->PartitionPath(2), point});
    EXPECT_EQ(Contents(point + "/late"), text);
}

}  // namespace
}  // namespace tarnwick::test
