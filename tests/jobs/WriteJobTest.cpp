// The write job on real loop devices: raw images and images with a header,
// side by side, the first block last, the small-drive question, aborts, and
// drives that fail or vanish (FUSE files behind loop devices).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "common/ProcessState.h"
#include "image/ImageHeader.h"
#include "jobs/write/WriteJob.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;

// The upper-case digest a coreutils tool prints for a file.
std::string DigestOf(const char* tool, const std::string& path) {
    std::string out = RunOrFail({tool, path});
    std::string hex = out.substr(0, out.find(' '));
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
    return hex;
}

// An image with a header over `data`, its checksums as Tarnwick writes them.
std::vector<unsigned char> HeaderImage(const std::vector<unsigned char>& data, TempDir& dir, const std::string& md5,
                                       const std::string& sha1, uint32_t build = 1002, uint32_t minor = 3) {
    const std::string raw = dir / "data.bin";
    WriteFileBytes(raw, data);
    ImageHeader fields;
    fields.versionMajor = 1;
    fields.versionMinor = minor;
    fields.versionBuild = build;
    fields.dataSize = data.size();
    uint64_t sum = 0;
    for (unsigned char c : data) sum += c;
    fields.byteSum = sum;
    fields.md5Text = md5 == "*" ? DigestOf("md5sum", raw) : md5;
    fields.sha1Text = sha1 == "*" ? DigestOf("sha1sum", raw) : sha1;
    const ImageHeaderBytes header = EncodeImageHeader(fields);
    std::vector<unsigned char> image(header.size() + data.size());
    std::copy(header.begin(), header.end(), image.begin());
    std::copy(data.begin(), data.end(), image.begin() + static_cast<long>(header.size()));
    return image;
}

// A raw image of 37 MiB + 512 bytes on three drives at once: each holds the
// image from its first byte, its first MiB written last; an unchecked drive
// keeps what it had.
TEST(WriteJob, RawImageOnThreeDrivesSideBySide) {
    TARNWICK_REQUIRE_LOOP();
    LogCapture log;
    TempDir dir;
    const auto image = PatternBytes(37 * MiB + 512, 7);
    WriteFileBytes(dir / "raw.img", image);
    Drives drives;
    for (uint64_t size : {40 * MiB, 64 * MiB, 37 * MiB + 512}) drives.Add(size);
    drives.Add(40 * MiB, false);

    JobOptions options{dir / "raw.img", true, false};
    EXPECT_EQ(RunWriteJob(*drives.table, options), RunState::Idle);

    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(drives[i].status.load(), DriveStatus::Done) << i << " " << drives[i].statusText;
        auto disk = ReadAllDirect(drives.loops[i]->Path(), image.size() + 4096);
        EXPECT_EQ(Slice(disk, 0, image.size()), image) << i;
        if (disk.size() > image.size()) {
            EXPECT_EQ(disk[image.size()], 0xEE) << "past the image the drive keeps its bytes";
        }
        EXPECT_GT(drives[i].endTime.load(), drives[i].startTime.load());
        // What verification read back, for whoever keeps a record of it.
        EXPECT_EQ(drives[i].verifiedMd5, DigestOf("md5sum", dir / "raw.img")) << i;
        EXPECT_EQ(drives[i].verifiedSha1, DigestOf("sha1sum", dir / "raw.img")) << i;
    }
    EXPECT_EQ(FirstOtherThan(ReadAllDirect(drives.loops[3]->Path(), 40 * MiB), 0xEE), -1);
    EXPECT_TRUE(log.Contains("Created 3 Write Threads. Imaging Starting Soon..."));
    EXPECT_TRUE(log.Contains("   Image file was not created with Tarnwick."));
    EXPECT_LT(log.IndexOf("Writing image " + dir / "raw.img" + " to " + drives[0].displayName),
              log.IndexOf("Copying first block from image to " + drives[0].displayName));
}

// Image lengths around the block and sector sizes: one shorter than a block
// reaches the drive through the first-block copy alone; a tail that is no
// whole sector is written without touching the drive's bytes after it.
TEST(WriteJob, ImagesOfEveryShapeReachTheDriveWhole) {
    TARNWICK_REQUIRE_LOOP();
    for (uint64_t length : {uint64_t{512}, uint64_t{700 * 1024 + 3}, uint64_t{MiB}, 3 * MiB + 100, 2 * MiB + 512}) {
        LogCapture log;
        TempDir dir;
        const auto image = PatternBytes(length, static_cast<uint32_t>(length));
        WriteFileBytes(dir / "image.bin", image);
        Drives drives;
        drives.Add(8 * MiB);
        RunWriteJob(*drives.table, {dir / "image.bin", true, false});
        EXPECT_EQ(drives[0].status.load(), DriveStatus::Done) << length << " " << drives[0].statusText;
        auto disk = ReadAllDirect(drives.loops[0]->Path(), 8 * MiB);
        EXPECT_EQ(Slice(disk, 0, length), image) << length;
        EXPECT_EQ(FirstOtherThan(disk, 0xEE, std::max<size_t>(length, MiB)), -1) << length;
        EXPECT_FALSE(log.Contains("Error:")) << length;
    }
}

struct HeaderCase {
    const char* name;
    std::string md5, sha1;  // "*": the data's own digest
    uint32_t build;
    uint32_t minor;
    DriveStatus status;
};

// Images with a header: drive offset N holds file byte N + 512, and the
// verification goes by the header's checksums (by the byte sum for a header
// of 1.1.1002).
TEST(WriteJob, ImageWithAHeaderIsWrittenWithoutItAndVerifiedByIt) {
    TARNWICK_REQUIRE_LOOP();
    const HeaderCase cases[] = {
        {"checksums", "*", "*", 1002, 3, DriveStatus::Done},
        {"wrong MD5", std::string(32, 'A'), "*", 1002, 3, DriveStatus::Failed},
        {"empty texts", "", "", 1002, 3, DriveStatus::Failed},
        {"byte sum", "", "", 1002, 1, DriveStatus::Done},
    };
    const auto data = PatternBytes(5 * MiB + 512, 3);
    for (const HeaderCase& c : cases) {
        LogCapture log;
        TempDir dir;
        const auto image = HeaderImage(data, dir, c.md5, c.sha1, c.build, c.minor);
        WriteFileBytes(dir / "headed.bin", image);
        Drives drives;
        drives.Add(8 * MiB);
        RunWriteJob(*drives.table, {dir / "headed.bin", true, false});
        EXPECT_EQ(drives[0].status.load(), c.status) << c.name << " " << drives[0].statusText;
        EXPECT_TRUE(drives[0].imageHasHeader) << c.name;
        EXPECT_EQ(drives[0].imageSize, data.size()) << c.name;
        EXPECT_EQ(Slice(ReadAllDirect(drives.loops[0]->Path(), 8 * MiB), 0, data.size()), data) << c.name;
        if (c.status == DriveStatus::Failed) {
            EXPECT_EQ(drives[0].statusText, "Verify Failed") << c.name;
            EXPECT_TRUE(log.Contains("NOT MATCHED")) << c.name;
        } else {
            EXPECT_TRUE(log.Contains("MATCHED")) << c.name;
            EXPECT_FALSE(log.Contains("NOT MATCHED")) << c.name;
        }
    }
}

// A drive smaller than the image: the question is asked; No leaves the drive
// alone, Yes writes it to its end, which ends the job as the Part says.
TEST(WriteJob, DriveSmallerThanTheImageIsAskedAbout) {
    TARNWICK_REQUIRE_LOOP();
    LogCapture log;
    TempDir dir;
    const auto image = PatternBytes(6 * MiB, 5);
    WriteFileBytes(dir / "big.img", image);
    Drives drives;
    drives.Add(4 * MiB);
    drives.Add(4 * MiB);
    std::vector<std::string> questions;
    int asked = 0;
    RunWriteJob(*drives.table, {dir / "big.img", true, false}, [&](const std::string& text) {
        questions.push_back(text);
        return asked++ == 1;  // No to the first, Yes to the second
    });
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_NE(questions[0].find("Note: Drive verifcation will not be preformed.\r\n\r\nContinue? (Y/N)"),
              std::string::npos);
    EXPECT_EQ(drives[0].status.load(), DriveStatus::Aborted);
    EXPECT_EQ(drives[0].statusText, "User aborted.");
    EXPECT_EQ(FirstOtherThan(ReadAllDirect(drives.loops[0]->Path(), 4 * MiB), 0xEE), -1);
    EXPECT_EQ(drives[1].status.load(), DriveStatus::Failed);
    EXPECT_EQ(drives[1].statusText, "Wrote past end of drive.");
    EXPECT_FALSE(drives[1].verifyAfter);
    EXPECT_EQ(ReadAllDirect(drives.loops[1]->Path(), 4 * MiB), Slice(image, 0, 4 * MiB));
    EXPECT_TRUE(log.Contains("Continuing on Drive " + drives[1].displayName +
                             " (Disk 2). No drive verifcation will be performed at conclusion of imaging."));
}

// Images that cannot be opened: a missing file, a device node given as the
// image.
TEST(WriteJob, ImagesThatCannotBeReadFailTheStart) {
    TARNWICK_REQUIRE_LOOP();
    TempDir dir;
    Drives drives;
    drives.Add(4 * MiB);
    const struct {
        std::string path;
        const char* line;
    } cases[] = {
        {dir / "missing.bin", "Error: Failed to open image file "},
        {drives.loops[0]->Path(), "Error: Failed to open image file "},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(RunWriteJob(*drives.table, {c.path, true, false}), RunState::StartFailed) << c.path;
        EXPECT_TRUE(log.Contains(c.line + c.path)) << c.path;
        EXPECT_FALSE(drives[0].workerThread.joinable());
    }
}

// An abort while blocks are written: the first block is still written last.
// The drive holds the write past 8 MiB until the abort has been asked for.
TEST(WriteJob, AbortDuringTheWriteStillWritesTheFirstBlock) {
    REQUIRE_FUSE();
    LogCapture log;
    TempDir dir;
    constexpr uint64_t Size = 24 * MiB;
    const auto image = PatternBytes(Size, 9);
    WriteFileBytes(dir / "image.bin", image);
    FaultyFile held(Size + 8 * MiB, {"--hold-from", std::to_string(8 * MiB)});
    ASSERT_TRUE(held.Ready());
    LoopDevice stick(held.Path());
    ASSERT_TRUE(stick.Ok());
    auto table = NewTable();
    DriveRecord& drive = table->records[0];
    DescribeDrive(drive, stick.Path(), Size + 8 * MiB, 512, PartitionStyle::Mbr, 1);
    runState = RunState::Idle;
    currentAction = ActionType::Write;
    StartWriteJob(*table, {dir / "image.bin", true, false}, {}, {});
    runState = RunState::Running;
    const bool reached = held.Held();
    runState = RunState::Aborting;
    held.Release();
    drive.workerThread.join();
    runState = RunState::Idle;
    currentAction = ActionType::Zero;
    ASSERT_TRUE(reached) << "the write reached the held part of the drive";

    EXPECT_EQ(drive.status.load(), DriveStatus::Aborted);
    EXPECT_EQ(drive.statusText, "User abort");
    EXPECT_EQ(ReadAllDirect(stick.Path(), MiB), Slice(image, 0, MiB));
    EXPECT_LT(drive.driveBytes.load(), Size);
    EXPECT_TRUE(log.Contains("Drive " + drive.displayName + " (Disk 1):\\ aborted by user."));
}

// An abort while the written drive is verified is the user's abort, not a
// failed verification: the drive holds the read back at 4 MiB until the
// abort has been asked for.
TEST(WriteJob, AbortDuringVerificationIsAUserAbort) {
    REQUIRE_FUSE();
    LogCapture log;
    TempDir dir;
    constexpr uint64_t Size = 12 * MiB;
    WriteFileBytes(dir / "image.bin", PatternBytes(Size, 4));
    FaultyFile held(Size + 4 * MiB, {"--hold-read-at", std::to_string(4 * MiB + 4096)});
    ASSERT_TRUE(held.Ready());
    LoopDevice stick(held.Path());
    ASSERT_TRUE(stick.Ok());
    auto table = NewTable();
    DriveRecord& drive = table->records[0];
    DescribeDrive(drive, stick.Path(), Size + 4 * MiB, 512, PartitionStyle::Mbr, 1);
    runState = RunState::Idle;
    currentAction = ActionType::Write;
    StartWriteJob(*table, {dir / "image.bin", true, false}, {}, {});
    runState = RunState::Running;
    const bool reached = held.Held();
    const DriveStatus heldIn = drive.status.load();
    runState = RunState::Aborting;
    held.Release();
    drive.workerThread.join();
    runState = RunState::Idle;
    currentAction = ActionType::Zero;
    ASSERT_TRUE(reached) << "the verification reached the held part of the drive";

    EXPECT_EQ(heldIn, DriveStatus::Verifying);
    EXPECT_EQ(drive.status.load(), DriveStatus::Aborted);
    EXPECT_EQ(drive.statusText, "User abort");
    EXPECT_TRUE(log.Contains("Drive " + drive.displayName + " (Disk 1):\\ aborted by user."));
    EXPECT_FALSE(log.Contains("Verify Failed"));
}

struct FaultCase {
    const char* name;
    std::vector<std::string> driveFaults;
    std::vector<std::string> imageFaults;  // the image file itself served by FUSE
    DriveStatus status;
    const char* statusText;
};

// Drives that fail, an image whose reads fail: retried where the Part
// retries, then a clear text; a drive failing never stops the others.
TEST(WriteJob, FailingDrivesAndImages) {
    REQUIRE_FUSE();
    const uint64_t size = 16 * MiB;
    const auto image = PatternBytes(12 * MiB, 11);
    const FaultCase cases[] = {
        {"FailsOnce", {"--fail-once-at", std::to_string(5 * MiB)}, {}, DriveStatus::Done, ""},
        {"FailsForEver", {"--fail-at", std::to_string(5 * MiB)}, {}, DriveStatus::Failed, "Write error."},
        {"FirstBlockFails", {"--fail-from", "0"}, {}, DriveStatus::Failed, "Write Error."},
        {"ImageReadFails", {}, {"--fail-read-at", std::to_string(6 * MiB)}, DriveStatus::Failed, "Read error."},
    };
    for (const FaultCase& c : cases) {
        LogCapture log;
        FaultyFile backing(size, c.driveFaults);
        ASSERT_TRUE(backing.Ready()) << c.name;
        LoopDevice loop(backing.Path());
        ASSERT_TRUE(loop.Ok());
        FaultyFile imageFile(image.size(), c.imageFaults, &image);
        ASSERT_TRUE(imageFile.Ready());
        Drives drives;
        drives.Add(8 * MiB);  // a healthy drive beside it, too small: No
        auto table = NewTable();
        DescribeDrive(table->records[0], loop.Path(), size, 512);
        RunWriteJob(*table, {imageFile.Path(), false, false});
        EXPECT_EQ(table->records[0].status.load(), c.status) << c.name << " " << table->records[0].statusText;
        EXPECT_EQ(table->records[0].statusText, c.statusText) << c.name;
        if (c.status == DriveStatus::Done) {
            EXPECT_EQ(Slice(ReadAllDirect(loop.Path(), size), 0, image.size()), image) << c.name;
            EXPECT_TRUE(log.Contains("Info: Retry successful (Attempt 2 of 3)")) << c.name;
        }
    }
}

// A drive that goes while it is written ends "Device no longer exists.";
// the drive beside it finishes.
TEST(WriteJob, DriveThatGoesEndsDeviceNoLongerExistsWhileTheOtherFinishes) {
    REQUIRE_FUSE();
    LogCapture log;
    TempDir dir;
    const auto image = PatternBytes(24 * MiB, 13);
    WriteFileBytes(dir / "image.bin", image);
    FaultyFile file(32 * MiB, {"--stall-from", std::to_string(10 * MiB)});
    ASSERT_TRUE(file.Ready());
    LoopDevice vanishing(file.Path());
    ASSERT_TRUE(vanishing.Ok());
    Drives drives;
    drives.Add(32 * MiB);
    DescribeDrive(drives[1], vanishing.Path(), 32 * MiB, 512, PartitionStyle::Mbr, 9);

    runState = RunState::Idle;
    currentAction = ActionType::Write;
    StartWriteJob(*drives.table, {dir / "image.bin", false, false}, {}, {});
    runState = RunState::Running;
    ASSERT_TRUE(WaitFor([&] { return access(file.Marker().c_str(), F_OK) == 0; }, 20));
    file.Kill();
    for (int i : {0, 1}) drives[i].workerThread.join();
    runState = RunState::Idle;
    currentAction = ActionType::Zero;

    EXPECT_EQ(drives[1].status.load(), DriveStatus::Failed);
    EXPECT_EQ(drives[1].statusText, "Device no longer exists.");
    EXPECT_EQ(drives[0].status.load(), DriveStatus::Done) << drives[0].statusText;
    EXPECT_EQ(Slice(ReadAllDirect(drives.loops[0]->Path(), 32 * MiB), 0, image.size()), image);
}

// An NTFS image of one partition, written with the extension on to a larger
// drive: verified, then its partition and file system reach the drive's end.
// An image whose last partition holds no NTFS fails the extension.
TEST(WriteJob, WrittenNtfsImageIsGrownToTheDrivesEnd) {
    TARNWICK_REQUIRE_LOOP();
    if (!HaveTool("mkntfs") || !HaveTool("ntfsresize") || !HaveTool("partx")) GTEST_SKIP() << "needs ntfs-3g, partx";
    const uint64_t imageSize = 24 * MiB, driveSize = 64 * MiB;
    for (bool ntfs : {true, false}) {
        LogCapture log;
        TempDir dir;
        {
            LoopDevice source(imageSize);
            ASSERT_TRUE(source.Ok());
            source.Partition("label: dos\nstart=2048, type=7\n");
            if (ntfs)
                RunOrFail({"mkntfs", "-Q", "-F", "-q", "-L", "Tarnwick", source.PartitionPath(1)});
            else
                RunOrFail({"mkfs.ext4", "-q", "-F", source.PartitionPath(1)});
            WriteFileBytes(dir / "ntfs.img", ReadAllDirect(source.Path(), imageSize));
        }
        Drives drives;
        drives.Add(driveSize);
        RunWriteJob(*drives.table, {dir / "ntfs.img", true, true});
        DriveRecord& drive = drives[0];
        if (!ntfs) {
            EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
            EXPECT_EQ(drive.statusText, "Extend Partition: Not of NTFS file system.");
            continue;
        }
        EXPECT_EQ(drive.status.load(), DriveStatus::Done) << drive.statusText;
        EXPECT_TRUE(log.Contains("MATCHED"));
        EXPECT_LT(log.IndexOf("Verifying image on Drive"), log.IndexOf("Attempting to Extend Partition on Drive"));
        drives.loops[0]->AddPartitionNodes();
        const std::string end = RunOrFail({"partx", "-g", "-o", "END", "-n", "1", drives.loops[0]->Path()});
        EXPECT_GE(std::stoull(end) + 1, driveSize / 512 - 1) << end;
        const std::string info = RunOrFail({"ntfsresize", "--info", "--force", "--no-progress-bar",
                                            drives.loops[0]->PartitionPath(1)});
        EXPECT_NE(info.find("Current device size: "), std::string::npos) << info;
        EXPECT_GT(std::stoull(info.substr(info.find("Current volume size: ") + 21)), 48 * MiB) << info;
    }
}

}  // namespace
}  // namespace tarnwick::test
