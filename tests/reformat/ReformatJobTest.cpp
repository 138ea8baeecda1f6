// The Reformat action on real loop drives: the new table, the kernel's
// partition, the NTFS file system mkntfs leaves, and the format ended by an
// abort. Loop devices count as USB drives here (test drives).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ProcessState.h"
#include "run/ProgressMonitor.h"
#include "jobs/reformat/ReformatJob.h"
#include "platform/linux/SysRoot.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

// Runs the Reformat job on loop devices and compares the log, the drive records and the bytes on
// the device with what is expected. Each test fills records of a drive table, registers the loop
// devices as test drives, starts the job with the shared runState at Idle, and then moves it to
// Running, by hand or through ProgressMonitor. Worker threads are joined before their records are
// checked. Two of the tests put a script named mkntfs at the front of PATH, so that a format can
// hang or fail on demand.
constexpr uint64_t MiB = 1 << 20;

// The progress monitor's lines and bar, as the window would get them.
class RecordingView : public MonitorView {
public:
    // Returns a copy taken under the lock. A slot that never got a line yields an empty list,
    // because operator[] creates it.
    std::vector<std::string> Texts(int slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_[slot];
    }
    bool startedMarquee = false;
    bool finishedMarquee = false;

    void StartProgressBar(bool marquee) override { startedMarquee = marquee; }
    void RemovePartitionLines(int) override {}
    void AddStatusLine(int slot, const std::string& text, int, int) override { Record(slot, text); }
    // A null text adds nothing, so the last entry of a slot is the last text it was really given.
    void SetStatusLine(int slot, const std::string* text, int, int) override {
        if (text) Record(slot, *text);
    }
    void SetProgress(int) override {}
    void ShowCompletion(bool) override {}
    void EnableControls() override {}
    void FinishProgressBar(bool marquee, bool) override { finishedMarquee = marquee; }

private:
    // Appends instead of replacing, which lets a test still find "Reformatting." after "Reformat
    // Completed." has followed it.
    void Record(int slot, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_[slot].push_back(text);
    }
    std::mutex mutex_;
    std::map<int, std::vector<std::string>> texts_;
};

// The loop devices of a test are its USB drives, and no other disk is.
class TestDrivesScope {
public:
    // The destructor sets an empty list, not the previous one, so two of these scopes must not be
    // nested.
    explicit TestDrivesScope(std::vector<std::string> drives) { platform::SetTestDrives(std::move(drives)); }
    ~TestDrivesScope() { platform::SetTestDrives({}); }
};

// A folder put in front of PATH, where the job looks for mkntfs first.
class ToolsInFront {
public:
    // PATH belongs to the whole process, so this object has to exist before the job starts and
    // outlive its workers. An unset PATH is saved as an empty string. The destructor's body
    // restores PATH while dir_ still exists.
    ToolsInFront() : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", (dir_.Path() + ":" + saved_).c_str(), 1);
    }
    ~ToolsInFront() { setenv("PATH", saved_.c_str(), 1); }
    std::string operator/(const std::string& name) const { return dir_ / name; }
    void Add(const std::string& name, const std::string& script) {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before it is made executable and run.
        std::ofstream(dir_ / name) << script;
        chmod((dir_ / name).c_str(), 0755);
    }

private:
    TempDir dir_;
    std::string saved_;
};

// Reads four bytes, lowest first: 00 08 00 00 gives 2048. The top byte is cast before the shift
// because a value of 0x80 or more would not fit a signed int. The caller makes sure that at + 3 is
// inside the vector.
uint32_t Le32(const std::vector<unsigned char>& bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// A file that cannot be opened leaves -1, which no expected start or size can equal.
int64_t SysfsNumber(const std::string& path) {
    int64_t value = -1;
    std::ifstream(path) >> value;
    return value;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The spaces around the path make it match a whole field, so /tmp/a is not found in a line for
// /tmp/ab.
bool Mounted(const std::string& mountPoint) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);)
        if (line.find(" " + mountPoint + " ") != std::string::npos) return true;
    return false;
}

// Records without a thread are skipped, and a joined thread is no longer joinable, so a second
// call does no harm. There is no time limit: a worker that never finishes holds the test here.
// Joining also matters for the table, since destroying a joinable std::thread ends the process.
void WaitForWorkers(DriveTable& table) {
    for (DriveRecord& drive : table.records) {
        if (!drive.workerThread.joinable()) continue;
        while (!drive.workerFinished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        drive.workerThread.join();
    }
}

TEST(ReformatJob, TwoDrivesGetOneNtfsPartitionEachAndAnUncheckedDriveIsLeftAlone) {
    TARNWICK_REQUIRE_LOOP();
    for (const char* tool : {"mkntfs", "blkid", "ntfsinfo", "sfdisk", "partx", "mkfs.ext4"})
        if (!HaveTool(tool)) GTEST_SKIP() << "needs " << tool;
    LogCapture log;
    // The second has 4096-byte sectors and ends off any MiB boundary.
    const uint64_t sizes[] = {64 * MiB, 48 * MiB + 4096};
    LoopDevice first(sizes[0]), second(sizes[1], 4096), other(8 * MiB);
    ASSERT_TRUE(first.Ok() && second.Ok() && other.Ok());
    other.Fill(0x5A);
    // The first drive has a mounted file system: it is taken over first.
    first.Partition("start=2048, type=83\n");
    RunOrFail({"mkfs.ext4", "-q", first.PartitionPath(1)});
    TempDir mountPoint;
    first.MountPartition(1, mountPoint.Path());
    ASSERT_TRUE(Mounted(mountPoint.Path()));
    TestDrivesScope drives({first.Path(), second.Path(), other.Path()});

    auto table = NewTable();
    DescribeDrive(table->records[0], first.Path(), sizes[0], 512, PartitionStyle::Mbr, 0);
    DescribeDrive(table->records[1], other.Path(), 8 * MiB, 512, PartitionStyle::Mbr, 1);
    // The unchecked drive sits between the two checked ones, so the job must go by slot and not by
    // the number of drives: slots 0 and 2 are formatted, slot 1 is not.
    table->records[1].selected = false;
    DescribeDrive(table->records[2], second.Path(), sizes[1], 4096, PartitionStyle::Mbr, 2);

    currentAction = ActionType::Reformat;
    runState = RunState::Idle;
    StartReformatJob(*table, {}, [](const std::string& text) { ADD_FAILURE() << "message box: " << text; });
    ASSERT_EQ(runState.load(), RunState::Idle);
    RecordingView view;
    SetMonitorInterval(100);
    ProgressMonitor(*table, 2, false, view);  // sets Running, returns when both have ended
    SetMonitorInterval(500);
    // The monitor's return does not join the threads; that happens here, before the records are
    // read.
    WaitForWorkers(*table);
    runState = RunState::Idle;
    currentAction = ActionType::Write;

    EXPECT_TRUE(log.Contains("Created 2 Format Threads. Reformat Starting Soon..."));
    EXPECT_FALSE(Mounted(mountPoint.Path()));
    EXPECT_GE(log.IndexOf("Format drive called on " + first.Name() + " (Disk 0)"), 0);
    EXPECT_LT(log.IndexOf("Attempting to Lock Volume " + first.PartitionPath(1)),
              log.IndexOf("Starting VDS formatting on Drive " + first.Name() + " (Disk 0)"));
    EXPECT_TRUE(view.startedMarquee);
    EXPECT_TRUE(view.finishedMarquee);

    std::vector<uint32_t> signatures;
    for (int slot : {0, 2}) {
        DriveRecord& drive = table->records[slot];
        SCOPED_TRACE(drive.devicePath);
        EXPECT_EQ(drive.status.load(), DriveStatus::Done);
        EXPECT_EQ(drive.statusText, "");
        EXPECT_EQ(drive.driveHandle, -1);
        const std::vector<std::string> texts = view.Texts(slot);
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Reformatting."), texts.end());
        EXPECT_EQ(texts.back(), "Reformat Completed.");
        EXPECT_TRUE(log.Contains("Format return result (0) on " + drive.devicePath + "."));

        // The table: one entry from sector 1 to one sector before the end,
        // NTFS's type byte, three empty slots, the drive's own signature.
        const uint64_t sector = drive.bytesPerSector;
        const uint64_t sectors = drive.diskSize / sector;
        // Sector 0 holds the table and sector 1 the start of the partition. The table's byte
        // offsets are the same for both sector sizes, but the boot sector begins at byte 512 on
        // one drive and 4096 on the other.
        const std::vector<unsigned char> mbr = ReadAllDirect(drive.devicePath, 2 * sector);
        ASSERT_EQ(mbr.size(), 2 * sector);
        EXPECT_EQ(mbr[510], 0x55);
        EXPECT_EQ(mbr[511], 0xAA);
        signatures.push_back(Le32(mbr, 440));
        EXPECT_EQ(mbr[446], 0x00);      // not bootable
        EXPECT_EQ(mbr[446 + 4], 0x07);  // NTFS
        EXPECT_EQ(Le32(mbr, 446 + 8), 1u);
        // One sector goes to the table and one stays free at the end: 131072 sectors give 131070
        // on the first drive, 12289 give 12287 on the second.
        EXPECT_EQ(Le32(mbr, 446 + 12), sectors - 2);
        // Entries are 16 bytes long, so the second starts at 446 + 16 = 462 and the fourth ends
        // just before the 0x55 at 510.
        for (size_t at = 462; at < 510; ++at) EXPECT_EQ(mbr[at], 0) << "byte " << at;
        // The file system's boot sector knows where its partition starts.
        EXPECT_EQ(Le32(mbr, sector + 0x1C), 1u);

        // The kernel's partition and the file system on it.
        const std::string name = drive.devicePath.substr(5);
        const std::string sysfs = "/sys/block/" + name + "/" + name + "p1";
        // Sysfs counts in units of 512 bytes whatever the drive's sector size. On the 4096-byte
        // drive the start reads 8, and 8 * 512 is one sector.
        EXPECT_EQ(SysfsNumber(sysfs + "/start") * 512, static_cast<int64_t>(sector));
        EXPECT_EQ(SysfsNumber(sysfs + "/size") * 512, static_cast<int64_t>((sectors - 2) * sector));
        const std::string node = drive.devicePath + "p1";
        // With -p blkid probes the device itself and bypasses its cache, which could still
        // describe the earlier ext4.
        EXPECT_EQ(Trimmed(RunOrFail({"blkid", "-p", "-o", "value", "-s", "TYPE", node})), "ntfs");
        EXPECT_EQ(Trimmed(RunOrFail({"blkid", "-p", "-o", "value", "-s", "LABEL", node})), "Tarnwick");
        EXPECT_NE(RunOrFail({"ntfsinfo", "-m", node}).find("Cluster Size: 4096"), std::string::npos);
    }
    ASSERT_EQ(signatures.size(), 2u);
    // A constant signature could pass the checks on each drive alone; only comparing the two shows
    // that it is made per drive.
    EXPECT_NE(signatures[0], signatures[1]);
    for (uint32_t signature : signatures) {
        EXPECT_NE(signature, 0u);
        EXPECT_NE(signature, InitialDiskSignature);
    }

    EXPECT_EQ(table->records[1].status.load(), DriveStatus::Waiting);
    const std::vector<unsigned char> untouched = ReadAllDirect(other.Path(), 8 * MiB);
    ASSERT_EQ(untouched.size(), 8 * MiB);
    EXPECT_EQ(FirstOtherThan(untouched, 0x5A), -1);
}

// A stand-in mkntfs that tells its process id and then runs on until it is
// ended, or fails at once.
TEST(ReformatJob, AbortWhileFormattingEndsTheTool) {
    TARNWICK_REQUIRE_LOOP();
    if (!HaveTool("partx")) GTEST_SKIP() << "needs partx";
    LogCapture log;
    ToolsInFront tools;
    // The shell writes its own process id and exec keeps that id for sleep, so the number read
    // below is that of the process the job has to end.
    tools.Add("mkntfs", "#!/bin/sh\necho $$ > " + (tools / "pid") + "\nexec sleep 60\n");
    const uint64_t size = 16 * MiB;
    LoopDevice loop(size);
    ASSERT_TRUE(loop.Ok());
    TestDrivesScope drives({loop.Path()});
    auto table = NewTable();
    DriveRecord& drive = table->records[0];
    DescribeDrive(drive, loop.Path(), size, 512);

    runState = RunState::Idle;
    StartReformatJob(*table, {}, {});
    // No monitor runs in this test, so the state is set to Running by hand.
    runState = RunState::Running;
    pid_t tool = -1;
    // Looks for up to 15 seconds (300 times 50 ms), well within the script's 60. A missing or
    // still empty pid file leaves tool at -1, and the loop goes on.
    for (int look = 0; look < 300 && tool <= 0; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream(tools / "pid") >> tool;
    }
    ASSERT_GT(tool, 0) << "mkntfs was not started";
    EXPECT_EQ(drive.status.load(), DriveStatus::Reformatting);
    EXPECT_FALSE(drive.workerFinished.load());

    runState = RunState::Aborting;
    WaitForWorkers(*table);
    runState = RunState::Idle;

    // Signal 0 only asks whether the process exists. A zombie still counts as existing, so this
    // also fails if the worker ended the tool without waiting for it.
    EXPECT_EQ(kill(tool, 0), -1);  // ended and reaped: no such process left
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(drive.status.load(), DriveStatus::Aborted);
    EXPECT_EQ(drive.statusText, "User aborted.");
    EXPECT_TRUE(log.Contains("Starting VDS formatting on Drive " + loop.Name() + " (Disk 0)"));
    EXPECT_TRUE(log.Contains("Format " + loop.Name() + " (Disk 0) aborted by user."));
    EXPECT_FALSE(log.Contains("Format return result")) << "the tool was ended, not waited for";
}

TEST(ReformatJob, AFailedFormatFailsTheDrive) {
    TARNWICK_REQUIRE_LOOP();
    if (!HaveTool("partx")) GTEST_SKIP() << "needs partx";
    LogCapture log;
    ToolsInFront tools;
    // The text on stderr and the exit code 3 are both looked for in the log below.
    tools.Add("mkntfs", "#!/bin/sh\necho 'cannot format' >&2\nexit 3\n");
    const uint64_t size = 16 * MiB;
    LoopDevice loop(size);
    ASSERT_TRUE(loop.Ok());
    TestDrivesScope drives({loop.Path()});
    auto table = NewTable();
    DriveRecord& drive = table->records[0];
    DescribeDrive(drive, loop.Path(), size, 512);

    runState = RunState::Idle;
    StartReformatJob(*table, {}, {});
    runState = RunState::Running;
    WaitForWorkers(*table);
    runState = RunState::Idle;

    EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
    EXPECT_EQ(drive.statusText, "Format failed. VDS service failed.");
    EXPECT_TRUE(log.Contains("cannot format"));
    const int result = log.IndexOf("Format return result (3) on " + loop.Path() + ".");
    // The result line must be present before its position can serve as the lower bound for the
    // error line, which has to come after it.
    EXPECT_GE(result, 0);
    EXPECT_GT(log.IndexOf("Error: VDS Service failed. on " + loop.Path()), result);
}

}  // namespace
}  // namespace tarnwick::test
