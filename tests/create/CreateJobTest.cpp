// The create job on real loop drives: images side by side with numbered
// names, their headers and logs checked against Python's hashlib, an image
// written back to another drive, aborts, a failing drive (a FUSE file behind
// a loop device), a full destination file system, a drive whose mounted
// volume stays in use, and the refusal of destinations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "jobs/create/CreateJob.h"
#include "jobs/write/WriteJob.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;

using Facts = std::map<std::string, std::string>;

// What tests/create/image_facts.py tells of an image (and the drive it came
// from): the header's fields and the size, sum and digests of the data.
Facts FactsOf(const std::string& image, const std::string& device = {}) {
    std::vector<std::string> argv{"python3", TARNWICK_IMAGE_FACTS, image};
    if (!device.empty()) argv.push_back(device);
    Facts facts;
    std::istringstream lines(RunOrFail(argv));
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return facts;
}

// The lines of an image log split at CR LF; a bare LF fails the test.
std::vector<std::string> LogLines(const std::string& path) {
    const std::string text = ReadTextFile(path);
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = text.find("\r\n", from)) != std::string::npos; from = end + 2)
        lines.push_back(text.substr(from, end - from));
    lines.push_back(text.substr(from));
    for (const std::string& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos) << path;
    return lines;
}

std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The log a create job must leave: `incomplete` is the status text of an
// unfinished job, empty for a complete one. The date line is checked for
// its shape and left out.
std::vector<std::string> ExpectedLog(const DriveRecord& drive, const Facts& facts, bool verified,
                                     const std::string& incomplete = {}) {
    std::vector<std::string> lines{"Image created with Holmvale Software - Tarnwick v1.3.1002",
                                   "",
                                   "Source: " + drive.displayName,
                                   "Serial No: NA",
                                   "Size (Bytes): " + std::to_string(drive.diskSize),
                                   "Paritions: 1",
                                   " Label: NA, FileSystem : Unknown, Size (Bytes): 0"};
    if (!incomplete.empty()) {
        lines.push_back("");
        lines.push_back("Imaging incomplete: " + incomplete);
        return lines;
    }
    const std::vector<std::string> checksums{"Checksum:", "\tMD5: " + facts.at("drive.md5"),
                                             "\tSHA1: " + facts.at("drive.sha1")};
    lines.insert(lines.end(), checksums.begin(), checksums.end());
    lines.push_back("");
    lines.push_back("Image File Name: " + FileName(drive.imagePath));
    lines.push_back("Note: Information below does not include 512-Byte Tarnwick header at the beginning of the file.");
    lines.push_back("Size (Bytes): " + facts.at("drive.size"));
    if (verified)
        lines.insert(lines.end(), checksums.begin(), checksums.end());
    else
        lines.push_back("\tChecksums Not Computed.");
    lines.push_back("");  // after the last line end
    return lines;
}

void ExpectLog(const std::string& logPath, const std::vector<std::string>& expected) {
    std::vector<std::string> lines = LogLines(logPath);
    ASSERT_GE(lines.size(), 2u) << logPath;
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("Image created on [0-9]{2}-[^ ]+-[0-9]{4}"))) << lines[1];
    lines.erase(lines.begin() + 1);
    EXPECT_EQ(lines, expected) << logPath;
}

// The header of an incomplete image describes the data it holds, and has no
// digests.
void ExpectIncompleteImage(const std::string& image, uint64_t diskSize) {
    const Facts facts = FactsOf(image);
    EXPECT_EQ(facts.at("header.magic"), "Tarnwick");
    EXPECT_EQ(facts.at("header.size"), facts.at("data.size"));
    EXPECT_EQ(facts.at("header.sum"), facts.at("data.sum"));
    EXPECT_LT(std::stoull(facts.at("data.size")), diskSize);
    EXPECT_EQ(facts.at("header.md5"), "");
    EXPECT_EQ(facts.at("header.sha1"), "");
}

bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

struct Drives {
    std::vector<std::unique_ptr<LoopDevice>> loops;
    std::unique_ptr<DriveTable> table = NewTable();
    // A loop drive of `size` bytes holding a pattern of its own.
    DriveRecord& Add(uint64_t size, bool selected = true) {
        loops.push_back(std::make_unique<LoopDevice>(size));
        EXPECT_TRUE(loops.back()->Ok());
        WriteBytes(loops.back()->Path(), 0, PatternBytes(size, static_cast<uint32_t>(loops.size() * 77)));
        return Describe(*loops.back(), size, selected);
    }
    DriveRecord& Describe(const LoopDevice& loop, uint64_t size, bool selected = true) {
        DriveRecord& drive = table->records[Used()];
        DescribeDrive(drive, loop.Path(), size, 512, PartitionStyle::Mbr, static_cast<uint32_t>(Used() + 1));
        drive.selected = selected;
        return drive;
    }
    size_t Used() const {
        size_t n = 0;
        while (n < table->records.size() && table->records[n].InUse()) ++n;
        return n;
    }
    DriveRecord& operator[](size_t i) { return table->records[i]; }
};

// StartCreateJob, then Running as the monitor would set it; `during` runs
// once the workers go, and the workers are joined. RunState is Idle after;
// the state the set-up left is returned.
RunState RunCreateJob(DriveTable& table, const JobOptions& options, const std::function<void()>& during = {}) {
    runState = RunState::Idle;
    currentAction = ActionType::Create;
    StartCreateJob(table, options, [](const std::string& text) { ADD_FAILURE() << "message box: " << text; });
    const RunState afterSetUp = runState.load();
    if (afterSetUp != RunState::StartFailed) {
        runState = RunState::Running;
        if (during) during();
    }
    for (DriveRecord& drive : table.records)
        if (drive.workerThread.joinable()) drive.workerThread.join();
    runState = RunState::Idle;
    currentAction = ActionType::Zero;
    return afterSetUp;
}

TEST(CreateImagePath, OneDriveKeepsThePathSeveralAreNumbered) {
    struct Case {
        const char* path;
        unsigned selected, index;
        const char* name;
    } cases[] = {
        {"/img/stick.bin", 1, 0, "/img/stick.bin"},
        {"/img/stick.bin", 0, 0, "/img/stick.bin"},
        {"/img/stick.bin", 3, 2, "/img/stick_002.bin"},
        {"/img/stick", 2, 1, "/img/stick_001"},
        {"/img/my.images/stick", 2, 0, "/img/my.images/stick_000"},
        {"/img/a.b.iso", 12, 11, "/img/a.b_011.iso"},
    };
    for (const Case& c : cases) EXPECT_EQ(CreateImagePath(c.path, c.selected, c.index), c.name) << c.path;
}

// Three drives (one of a size no whole number of MiB) beside an unchecked
// one: stick_000.bin to stick_002.bin in table order without a gap, each
// the header and the drive byte for byte, the header's size, sum and digests
// those of the drive, each log exactly as the format has it.
TEST(CreateJob, ThreeDrivesSideBySideIntoNumberedImages) {
    TARNWICK_REQUIRE_LOOP();
    LogCapture log;
    TempDir dir;
    Drives drives;
    drives.Add(9 * MiB);
    drives.Add(4 * MiB, false);
    drives.Add(5 * MiB + 512);
    drives.Add(12 * MiB);

    EXPECT_EQ(RunCreateJob(*drives.table, {dir / "stick.bin", true}), RunState::Idle);

    const size_t slots[] = {0, 2, 3};
    for (unsigned index = 0; index < 3; ++index) {
        DriveRecord& drive = drives[slots[index]];
        const std::string image = dir / Format(64, "stick_%03u.bin", index);
        SCOPED_TRACE(image);
        EXPECT_EQ(drive.imagePath, image);
        EXPECT_EQ(drive.status.load(), DriveStatus::Done) << drive.statusText;
        EXPECT_EQ(drive.statusText, "");
        const Facts facts = FactsOf(image, drive.devicePath);
        EXPECT_EQ(facts.at("same"), "1");
        EXPECT_EQ(facts.at("drive.size"), std::to_string(drive.diskSize));
        EXPECT_EQ(facts.at("header.magic"), "Tarnwick");
        EXPECT_EQ(facts.at("header.version"), "1.3.1002");
        EXPECT_EQ(facts.at("header.rest_zero"), "1");
        for (const char* field : {"size", "sum", "md5", "sha1"})
            EXPECT_EQ(facts.at(std::string("header.") + field), facts.at(std::string("drive.") + field)) << field;
        ExpectLog(dir / Format(64, "stick_%03u.log", index), ExpectedLog(drive, facts, true));
    }
    EXPECT_FALSE(Exists(dir / "stick_003.bin"));
    EXPECT_FALSE(Exists(dir / "stick.bin"));
    EXPECT_EQ(drives[1].imagePath, "");
    EXPECT_TRUE(log.Contains("Created 3 Create Threads. Imaging Starting Soon..."));
    // Debug mode (the log capture's) reads each drive a second time.
    EXPECT_EQ(log.Count("Computed checksums on Drive "), 3);
    EXPECT_EQ(log.Count("   SHA1 (Reverify Image): "), 3);
    EXPECT_FALSE(log.Contains("NOT MATCHED"));
}

// One drive: the path as given; the log's name beside it, also for an
// image whose own extension is ".log", which the log never replaces.
TEST(CreateJob, OneDriveImageAndItsLogName) {
    TARNWICK_REQUIRE_LOOP();
    struct Case {
        const char* image;
        const char* log;
    } cases[] = {{"stick.bin", "stick.log"}, {"stick", "stick.log"}, {"disk.log", "disk.log.log"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        LogCapture log;
        TempDir dir;
        Drives drives;
        DriveRecord& drive = drives.Add(3 * MiB);
        RunCreateJob(*drives.table, {dir / c.image, false});
        EXPECT_EQ(drive.status.load(), DriveStatus::Done) << drive.statusText;
        const Facts facts = FactsOf(dir / c.image, drive.devicePath);
        EXPECT_EQ(facts.at("same"), "1");
        EXPECT_EQ(facts.at("header.md5"), facts.at("drive.md5"));
        ExpectLog(dir / c.log, ExpectedLog(drive, facts, false));
        EXPECT_FALSE(log.Contains("Verifying image"));
    }
}

// An image Tarnwick made, written to another drive: the same bytes, and the
// write's verification against the image's header matches.
TEST(CreateJob, ImageWrittenBackGivesTheSameBytes) {
    TARNWICK_REQUIRE_LOOP();
    LogCapture log;
    TempDir dir;
    Drives source;
    DriveRecord& from = source.Add(6 * MiB + 1024);
    RunCreateJob(*source.table, {dir / "copy.img", true});
    ASSERT_EQ(from.status.load(), DriveStatus::Done) << from.statusText;
    const Facts facts = FactsOf(dir / "copy.img", from.devicePath);

    Drives target;
    DriveRecord& to = target.Add(8 * MiB);
    RunWriteJob(*target.table, {dir / "copy.img", true, false});
    EXPECT_EQ(to.status.load(), DriveStatus::Done) << to.statusText;
    EXPECT_EQ(ReadAllDirect(to.devicePath, from.diskSize), ReadAllDirect(from.devicePath, from.diskSize));
    EXPECT_TRUE(log.Contains("   MD5 (Image): " + facts.at("drive.md5") + " [MATCHED]"));
    EXPECT_TRUE(log.Contains("   SHA1 (Image): " + facts.at("drive.sha1") + " [MATCHED]"));
    EXPECT_TRUE(log.Contains("   Tarnwick image. Actual image size (w/o header) is 6292480 bytes."));
}

// Abort during the copy: the final header holds the true size and byte sum
// of what was copied and no digests; the log says why it is incomplete.
TEST(CreateJob, AbortDuringTheCopyLeavesAnHonestHeader) {
    REQUIRE_FUSE();
    LogCapture log;
    TempDir dir;
    // The drive holds the read at 16 MiB until the abort has been asked for.
    const uint64_t size = 48 * MiB;
    const auto content = PatternBytes(32 * MiB, 5);
    FaultyFile held(size, {"--hold-read-at", std::to_string(16 * MiB + 4096)}, &content);
    ASSERT_TRUE(held.Ready());
    Drives drives;
    drives.loops.push_back(std::make_unique<LoopDevice>(held.Path()));
    ASSERT_TRUE(drives.loops.back()->Ok());
    DriveRecord& drive = drives.Describe(*drives.loops.back(), size);

    bool reached = false;
    RunCreateJob(*drives.table, {dir / "stick.bin", true}, [&] {
        reached = held.Held();
        runState = RunState::Aborting;
        held.Release();
    });
    ASSERT_TRUE(reached) << "the copy reached the held part of the drive";
    EXPECT_EQ(drive.status.load(), DriveStatus::Aborted);
    EXPECT_EQ(drive.statusText, "User abort");
    ExpectIncompleteImage(dir / "stick.bin", size);
    const Facts facts = FactsOf(dir / "stick.bin");
    EXPECT_NE(facts.at("header.sum"), "0");
    ExpectLog(dir / "stick.log", ExpectedLog(drive, facts, true, "User abort"));
    EXPECT_TRUE(log.Contains("aborted by user."));
}

// A drive that fails to read: "Read error.", the data before the failing
// block in the image, an incomplete log.
TEST(CreateJob, ReadFailureOfTheDrive) {
    REQUIRE_FUSE();
    LogCapture log;
    TempDir dir;
    const uint64_t size = 16 * MiB;
    const uint64_t failAt = 9 * MiB + 4096;
    const auto content = PatternBytes(size, 9);
    FaultyFile file(size, {"--fail-read-at", std::to_string(failAt)}, &content);
    ASSERT_TRUE(file.Ready());
    Drives drives;
    drives.loops.push_back(std::make_unique<LoopDevice>(file.Path()));
    ASSERT_TRUE(drives.loops.back()->Ok());
    DriveRecord& drive = drives.Describe(*drives.loops.back(), size);

    RunCreateJob(*drives.table, {dir / "stick.bin", true});
    EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
    EXPECT_EQ(drive.statusText, "Read error.");
    ExpectIncompleteImage(dir / "stick.bin", size);
    const Facts facts = FactsOf(dir / "stick.bin");
    EXPECT_LE(std::stoull(facts.at("data.size")), failAt);
    const auto data = ReadAllDirect(dir / "stick.bin", 512 + size);
    EXPECT_TRUE(std::equal(data.begin() + 512, data.end(), content.begin()));
    ExpectLog(dir / "stick.log", ExpectedLog(drive, facts, true, "Read error."));
    EXPECT_TRUE(log.Contains("Error: Failed to read from " + drive.devicePath + " at offset"));
}

// A mount in a test folder, undone at destruction.
struct Mount {
    std::string point;
    explicit Mount(std::string at) : point(std::move(at)) { std::filesystem::create_directories(point); }
    ~Mount() { Run({"umount", "-l", point}); }
};

// The destination file system fills up: the drive fails with its write
// error, never Done, and its header and log still say what the image holds.
TEST(CreateJob, FullDestinationEndsWithTheWriteError) {
    TARNWICK_REQUIRE_LOOP();
    for (const std::string kind : {"tmpfs", "ext4"}) {
        SCOPED_TRACE(kind);
        LogCapture log;
        TempDir dir;
        Mount full(dir / "full");
        std::unique_ptr<LoopDevice> store;
        if (kind == "tmpfs") {
            RunOrFail({"mount", "-t", "tmpfs", "-o", "size=6m", "tmpfs", full.point});
        } else {
            store = std::make_unique<LoopDevice>(8 * MiB);
            ASSERT_TRUE(store->Ok());
            RunOrFail({"mkfs.ext4", "-q", "-F", store->Path()});
            RunOrFail({"mount", store->Path(), full.point});
        }
        Drives drives;
        DriveRecord& drive = drives.Add(16 * MiB);
        const std::string image = full.point + "/stick.bin";
        RunCreateJob(*drives.table, {image, true});
        EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
        EXPECT_EQ(drive.statusText, "Write error.");
        ExpectIncompleteImage(image, drive.diskSize);
        ExpectLog(full.point + "/stick.log", ExpectedLog(drive, FactsOf(image), true, "Write error."));
        EXPECT_TRUE(log.Contains("Error: Failed to write to " + image + " at offset"));
        EXPECT_FALSE(log.Contains("Verifying image"));
    }
}

// The drive is only read: its mounted volume stays mounted and takes
// writes during and after the copy.
TEST(CreateJob, MountedVolumeStaysInUse) {
    TARNWICK_REQUIRE_LOOP();
    LogCapture log;
    TempDir dir;
    Drives drives;
    auto loop = std::make_unique<LoopDevice>(64 * MiB);
    ASSERT_TRUE(loop->Ok());
    loop->Partition("start=2048, type=83\n");
    RunOrFail({"mkfs.ext4", "-q", "-F", loop->PartitionPath(1)});
    const std::string mountPoint = loop->MountPartition(1, dir / "mnt");
    drives.loops.push_back(std::move(loop));
    DriveRecord& drive = drives.Describe(*drives.loops.back(), 64 * MiB);
    drive.partitions[0].volumePath = drives.loops.back()->PartitionPath(1);
    drive.partitions[0].mountPoint = mountPoint;

    auto writeFile = [&](const std::string& name) {
        std::ofstream out(mountPoint + "/" + name);
        out << "written " << name;
        out.close();
        return out.good() && ReadTextFile(mountPoint + "/" + name) == "written " + name;
    };
    std::atomic<int> writesDuring{0};
    std::atomic<bool> failedDuring{false};
    RunCreateJob(*drives.table, {dir / "stick.bin", false}, [&] {
        while (!drive.workerFinished.load()) {
            if (!writeFile("during" + std::to_string(writesDuring.load()))) failedDuring = true;
            ++writesDuring;
        }
    });
    EXPECT_EQ(drive.status.load(), DriveStatus::Done) << drive.statusText;
    EXPECT_GT(writesDuring.load(), 0);
    EXPECT_FALSE(failedDuring.load());
    EXPECT_NE(ReadTextFile("/proc/self/mountinfo").find(" " + mountPoint + " "), std::string::npos);
    EXPECT_TRUE(writeFile("after"));
    EXPECT_TRUE(log.Contains("Flushing the file system at " + mountPoint));
}

// Jobs that end before the copy: no image, no log.
TEST(CreateJob, EndsBeforeTheCopy) {
    TARNWICK_REQUIRE_LOOP();
    enum class Why { AbortedFirst, DriveChanged, NoFolder, ImageIsFolder };
    struct Case {
        Why why;
        DriveStatus status;
        const char* text;
        const char* line;  // logged after the image's path, where the image cannot be made
    } cases[] = {
        {Why::AbortedFirst, DriveStatus::Aborted, "User aborted.", nullptr},
        {Why::DriveChanged, DriveStatus::Failed, "Drive changed since it was listed. Refresh drives.", nullptr},
        {Why::NoFolder, DriveStatus::Failed, "Failed to create image file.", ": No such file or directory."},
        {Why::ImageIsFolder, DriveStatus::Failed, "Failed to create image file.", ": Is a directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        TempDir dir;
        Drives drives;
        DriveRecord& drive = drives.Add(2 * MiB);
        std::string image = dir / "stick.bin";
        if (c.why == Why::DriveChanged) drive.diskSize += MiB;
        if (c.why == Why::NoFolder) image = dir / "none/stick.bin";
        if (c.why == Why::ImageIsFolder) std::filesystem::create_directory(image);
        if (c.why == Why::AbortedFirst) {
            currentAction = ActionType::Create;
            StartCreateJob(*drives.table, {image, true}, {});
            runState = RunState::Aborting;
            drive.workerThread.join();
            runState = RunState::Idle;
        } else {
            RunCreateJob(*drives.table, {image, true});
        }
        EXPECT_EQ(drive.status.load(), c.status);
        EXPECT_EQ(drive.statusText, c.text);
        if (c.line) {
            EXPECT_TRUE(log.Contains("Error: Failed to create image file " + image + c.line));
        }
        EXPECT_FALSE(log.Contains("for read access"));
        if (c.why != Why::ImageIsFolder) {
            EXPECT_FALSE(Exists(image));
        }
        EXPECT_FALSE(Exists(dir / "stick.log"));
    }

    // Nothing selected: nothing starts.
    LogCapture log;
    auto table = NewTable();
    EXPECT_EQ(RunCreateJob(*table, {"/nowhere/stick.bin", true}), RunState::StartFailed);
    EXPECT_TRUE(log.Contains("Error: No Create Threads Created. Aborting..."));
}

// Destinations refused before any question: device nodes, folders, places
// on a selected drive; every numbered name counts.
TEST(CreateTargetProblem, RefusesWhatCannotTakeAnImage) {
    TARNWICK_REQUIRE_LOOP();
    TempDir dir;
    Drives drives;
    auto loop = std::make_unique<LoopDevice>(32 * MiB);
    ASSERT_TRUE(loop->Ok());
    loop->Partition("start=2048, type=83\n");
    RunOrFail({"mkfs.ext4", "-q", "-F", loop->PartitionPath(1)});
    const std::string mountPoint = loop->MountPartition(1, dir / "mnt");
    drives.loops.push_back(std::move(loop));
    DriveRecord& onDrive = drives.Describe(*drives.loops.back(), 32 * MiB);
    DriveRecord& other = drives.Add(2 * MiB);
    WriteFileBytes(dir / "old.bin", {1, 2, 3});
    std::filesystem::create_directory(dir / "many_001.bin");

    const std::string folder = "is a folder, not an image file. Please enter a file name (Step 3).";
    const std::string device = "is a device or a special file, not an image file. Please select an image file (Step 3).";
    const std::string overlap = "Location/Destination specified in (Step 3) cannot overlap with any of the drives in "
                                "(Step 1). Please correct before continuing.";
    struct Case {
        std::string path;
        bool mountedSelected, otherSelected;
        std::string refusal;  // a part of the text; empty: accepted
    } cases[] = {
        {dir / "new.bin", true, false, ""},
        {dir / "old.bin", true, true, ""},
        {dir.Path(), false, true, folder},
        {dir / "sub/", false, true, folder},
        {"/dev/null", false, true, device},
        {other.devicePath, false, true, device},
        {mountPoint + "/stick.bin", true, false, overlap},
        {mountPoint + "/stick.bin", false, true, ""},
        {dir / "many.bin", true, true, folder},   // many_001.bin is a folder
        {dir / "many.bin", true, false, ""},      // one drive: many.bin itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        onDrive.selected = c.mountedSelected;
        other.selected = c.otherSelected;
        const std::string problem = CreateTargetProblem(c.path, *drives.table);
        if (c.refusal.empty())
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(c.refusal), std::string::npos) << problem;
    }
}

}  // namespace
}  // namespace tarnwick::test
