// A created image kept sparse on a file system that makes holes, with its
// block map beside it: the file takes about the drive's non-zero data on
// disk, its header and data are those of the whole drive. The map is kept
// apart from the holes: a drive holding no file system has no free space by
// its own account, so every block is mapped, zeros included; bmaptool
// accepts the map against the data, and the image written back with its map
// makes the target the drive and verifies MATCHED. A plain image made
// through tarnwick-cli create --plain is the drive byte for byte, its map
// describes the file itself (bmaptool copies it back), and sha256sum -c
// takes its checksum file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/ProcessState.h"
#include "jobs/create/CreateJob.h"
#include "image/ImageHeader.h"
#include "jobs/write/WriteJob.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t DriveBytes = 64 * MiB;
const std::vector<std::pair<uint64_t, uint64_t>> Regions = {
    {0, 8192}, {3 * MiB, 2 * MiB}, {40 * MiB + 4096, MiB}, {DriveBytes - 4096, 4096}};
constexpr uint64_t DataBytes = 8192 + 2 * MiB + MiB + 4096;

RunState RunCreateJob(DriveTable& table, const JobOptions& options) {
    runState = RunState::Idle;
    currentAction = ActionType::Create;
    StartCreateJob(table, options, [](const std::string& text) { ADD_FAILURE() << "message box: " << text; });
    const RunState afterSetUp = runState.load();
    if (afterSetUp != RunState::StartFailed) runState = RunState::Running;
    for (DriveRecord& drive : table.records)
        if (drive.workerThread.joinable()) drive.workerThread.join();
    runState = RunState::Idle;
    currentAction = ActionType::Zero;
    return afterSetUp;
}

TEST(SparseCreate, ImageKeepsHolesItsMapWritesBackOnlyTheData) {
    TARNWICK_REQUIRE_LOOP();
    if (!HaveTool("bmaptool")) GTEST_SKIP() << "needs bmaptool (bmap-tools)";
    TempDir dir;
    LoopDevice store(160 * MiB);
    ASSERT_TRUE(store.Ok());
    RunOrFail({"mkfs.ext4", "-q", "-F", store.Path()});
    const std::string mnt = dir / "mnt";
    RunOrFail({"mkdir", "-p", mnt});
    RunOrFail({"mount", store.Path(), mnt});
    struct Unmount {
        std::string point;
        ~Unmount() { tarnwick::test::Run({"umount", "-l", point}); }
    } unmount{mnt};

    LoopDevice source(DriveBytes);
    ASSERT_TRUE(source.Ok());
    for (const auto& [offset, length] : Regions)
        WriteBytes(source.Path(), offset, PatternBytes(length, static_cast<uint32_t>(offset) | 1));
    auto table = NewTable();
    DescribeDrive(table->records[0], source.Path(), DriveBytes, 512);
    const std::string image = mnt + "/stick.bin";
    LogCapture log;
    RunCreateJob(*table, {image, true});
    ASSERT_EQ(table->records[0].status.load(), DriveStatus::Done) << table->records[0].statusText;

    struct stat info {};
    ASSERT_EQ(stat(image.c_str(), &info), 0);
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), ImageHeaderSize + DriveBytes);
    EXPECT_GE(static_cast<uint64_t>(info.st_blocks) * 512, DataBytes);
    EXPECT_LE(static_cast<uint64_t>(info.st_blocks) * 512, DataBytes + 64 * 1024);  // what du shows

    // The data after the header is the whole drive; the header's digests are
    // those of all of it, zeros included.
    const std::vector<unsigned char> drive = ReadAllDirect(source.Path(), DriveBytes);
    RunOrFail({"dd", "if=" + image, "of=" + (dir / "data.raw"), "bs=512", "skip=1", "status=none"});
    EXPECT_TRUE(ReadAllDirect(dir / "data.raw", DriveBytes) == drive);
    ImageHeaderBytes headerBytes{};
    const std::vector<unsigned char> file = ReadAllDirect(image, ImageHeaderSize);
    std::copy(file.begin(), file.end(), headerBytes.begin());
    const std::string md5 = RunOrFail({"md5sum", dir / "data.raw"}).substr(0, 32);
    std::string upper = md5;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(DecodeImageHeader(headerBytes).md5Text, upper);

    // bmaptool takes the map, checking every range's checksum against the data.
    const std::string map = image + ".bmap";
    EXPECT_TRUE(log.Contains("Block map " + map + " written: 16384 of 16384 blocks mapped."));
    EXPECT_EQ(log.Count("Drive " + source.Name() + " (Disk 0) is not read for free space: all of its blocks are copied."), 1);
    RunOrFail({"bmaptool", "copy", "--bmap", map, dir / "data.raw", dir / "copy.raw"});
    EXPECT_TRUE(ReadAllDirect(dir / "copy.raw", DriveBytes) == drive);

    // Written back with its map: every block reaches the new drive, the
    // drive's zeros over the target's old bytes.
    LoopDevice target(DriveBytes);
    ASSERT_TRUE(target.Ok());
    target.Fill(0xEE);
    auto writeTable = NewTable();
    DescribeDrive(writeTable->records[0], target.Path(), DriveBytes, 512);
    JobOptions options;
    options.imagePath = image;
    RunWriteJob(*writeTable, options);
    EXPECT_EQ(writeTable->records[0].status.load(), DriveStatus::Done) << writeTable->records[0].statusText;
    EXPECT_TRUE(log.Contains("Using block map " + map + ": 16384 of 16384 blocks mapped."));
    EXPECT_TRUE(log.Contains("[MATCHED]"));
    EXPECT_TRUE(ReadAllDirect(target.Path(), DriveBytes) == drive);
}

TEST(SparseCreate, PlainImageIsTheDriveAndOtherToolsTakeItsMapAndChecksum) {
    TARNWICK_REQUIRE_LOOP();
    if (!HaveTool("bmaptool") || !HaveTool("sha256sum")) GTEST_SKIP() << "needs bmaptool and sha256sum";
    TempDir dir;
    LoopDevice source(DriveBytes);
    ASSERT_TRUE(source.Ok());
    for (const auto& [offset, length] : Regions)
        WriteBytes(source.Path(), offset, PatternBytes(length, static_cast<uint32_t>(offset) | 1));
    const std::string image = dir / "stick.img";
    const CommandResult created = test::Run({"env", "TARNWICK_TEST_DRIVES=" + source.Path(), TARNWICK_CLI, "create",
                                       "--plain", "--yes", image, source.Path()});
    ASSERT_EQ(created.exitCode, 0) << created.output;
    EXPECT_NE(created.output.find("[MATCHED]"), std::string::npos) << "verified: " << created.output;

    // The file is the drive, byte for byte: no header.
    const std::vector<unsigned char> drive = ReadAllDirect(source.Path(), DriveBytes);
    struct stat info {};
    ASSERT_EQ(stat(image.c_str(), &info), 0);
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), DriveBytes);
    EXPECT_TRUE(ReadAllDirect(image, DriveBytes) == drive);

    // Its map describes the file itself: bmaptool copies it back, checking
    // every range.
    EXPECT_NE(created.output.find("Block map " + image + ".bmap written: 16384 of 16384 blocks mapped."),
              std::string::npos)
        << created.output;
    RunOrFail({"bmaptool", "copy", "--bmap", image + ".bmap", image, dir / "copy.raw"});
    EXPECT_TRUE(ReadAllDirect(dir / "copy.raw", DriveBytes) == drive);

    // The checksum file is what sha256sum writes, and sha256sum -c passes.
    const std::string sha256 = RunOrFail({"sha256sum", image}).substr(0, 64);
    EXPECT_EQ(ReadTextFile(image + ".sha256"), sha256 + "  stick.img\n");
    const CommandResult check = test::Run({"env", "-C", dir.Path(), "sha256sum", "-c", "stick.img.sha256"});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_NE(check.output.find("stick.img: OK"), std::string::npos) << check.output;

    // The digests a header would carry are in the image log, SHA-256 beside them.
    const std::string log = ReadTextFile(dir / "stick.log");
    std::string md5 = RunOrFail({"md5sum", image}).substr(0, 32);
    for (char& c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(log.find("\tMD5: " + md5 + "\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tSHA256: " + sha256 + "\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Plain image without a Tarnwick header"), std::string::npos) << log;
    EXPECT_NE(created.output.find("SHA256: " + sha256), std::string::npos) << created.output;
}

}  // namespace
}  // namespace tarnwick::test
