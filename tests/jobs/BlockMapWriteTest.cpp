// The write job with a block map made by bmaptool, on real loop drives: only
// the mapped ranges are written (the drive keeps its own bytes elsewhere,
// also inside the first MiB), the verification reads them back against the
// map's checksums, a changed range checksum ends NOT MATCHED naming the
// range, a map whose own checksum is wrong is refused before any question,
// and a compressed image finds the map of its decompressed name. Hostile
// maps (sizes no drive has, ranges outside the image or wrapping, an image
// larger than the drive) are refused with the drive's every byte kept, also
// through tarnwick-cli; a map claiming a petabyte on a drive that large is
// walked without listing its pieces; a map's name that is no regular file is
// said so and the image written whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "common/ProcessState.h"
#include "image/BlockMap.h"
#include "jobs/write/WriteJob.h"
#include "tests/jobs/BlockMapSupport.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t ImageBytes = 256 * MiB;
constexpr unsigned char DriveByte = 0xEE;

// Data inside the first MiB with a gap, across the 1 MiB boundary, in the
// middle and at the very end.
const std::vector<std::pair<uint64_t, uint64_t>> Regions = {
    {0, 8192}, {512 * 1024, 64 * 1024}, {MiB - 4096, 3 * MiB}, {100 * MiB, 1536 * 1024}, {ImageBytes - 4096, 4096}};

class BlockMapWrite : public ::testing::Test {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_LOOP();
        if (!HaveTool("bmaptool")) GTEST_SKIP() << "needs bmaptool (bmap-tools)";
        image_ = MakeSparseImage(dir_ / "board.img", ImageBytes, Regions);
        RunOrFail({"bmaptool", "create", "-o", image_ + ".bmap", image_});
        loop_ = std::make_unique<LoopDevice>(ImageBytes + 8 * MiB);
        ASSERT_TRUE(loop_->Ok());
        loop_->Fill(DriveByte);
        DescribeDrive(table_->records[0], loop_->Path(), ImageBytes + 8 * MiB, 512);
    }

    // Every mapped region equals the image; every other byte is the drive's.
    void ExpectOnlyMappedWritten() {
        const std::vector<unsigned char> drive = ReadAllDirect(loop_->Path(), ImageBytes + 8 * MiB);
        const std::vector<unsigned char> image = ReadAllDirect(image_, ImageBytes);
        ASSERT_EQ(drive.size(), ImageBytes + 8 * MiB);
        uint64_t from = 0;
        for (const auto& [offset, length] : Regions) {
            EXPECT_EQ(FirstOtherThan(drive, DriveByte, from, offset), -1) << "unmapped before " << offset;
            EXPECT_TRUE(std::equal(image.begin() + offset, image.begin() + offset + length, drive.begin() + offset))
                << "mapped region at " << offset;
            from = offset + length;
        }
        EXPECT_EQ(FirstOtherThan(drive, DriveByte, from), -1) << "past the image";
    }

    TempDir dir_;
    std::string image_;
    std::unique_ptr<LoopDevice> loop_;
    std::unique_ptr<DriveTable> table_ = NewTable();
    LogCapture log_;
};

TEST_F(BlockMapWrite, OnlyTheMappedRangesAreWrittenAndVerifiedMatched) {
    JobOptions options;
    options.imagePath = image_;
    RunWriteJob(*table_, options);
    DriveRecord& drive = table_->records[0];
    EXPECT_EQ(drive.status.load(), DriveStatus::Done) << drive.statusText;
    EXPECT_TRUE(log_.Contains("Using block map " + image_ + ".bmap: 1171 of 65536 blocks mapped."));
    EXPECT_EQ(drive.imageSize.load(), 1171u * 4096);
    EXPECT_EQ(drive.driveBytes.load(), 1171u * 4096);  // the verification read only the mapped bytes
    EXPECT_TRUE(log_.Contains("5 of 5 ranges checked (blocks 0-1, 128-143, 255-1022, 25600-25983, 65535)"));
    EXPECT_TRUE(log_.Contains("[MATCHED]"));
    ExpectOnlyMappedWritten();
}

TEST_F(BlockMapWrite, ChangedRangeChecksumEndsNotMatchedNamingTheRange) {
    std::string text = ReadTextFile(image_ + ".bmap");
    const size_t range = text.find("> 25600-25983 <");
    ASSERT_NE(range, std::string::npos) << text;
    ASSERT_EQ(text[range - 1], '"');
    text[range - 2] = text[range - 2] == '0' ? '1' : '0';  // the checksum's last digit
    WriteMapText(image_ + ".bmap", text, true);

    JobOptions options;
    options.imagePath = image_;
    RunWriteJob(*table_, options);
    DriveRecord& drive = table_->records[0];
    EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
    EXPECT_EQ(drive.statusText, "Verify Failed");
    EXPECT_TRUE(log_.Contains("4 of 5 ranges checked"));
    EXPECT_TRUE(log_.Contains("First range that differs: blocks 25600-25983 (bytes 104857600 to 106430463)"));
    EXPECT_TRUE(log_.Contains("[NOT MATCHED]"));
    ExpectOnlyMappedWritten();
}

TEST_F(BlockMapWrite, MapWithAWrongOwnChecksumIsRefusedBeforeAnyQuestion) {
    std::string text = ReadTextFile(image_ + ".bmap");
    text.replace(text.find("<BlocksCount> 65536"), 19, "<BlocksCount> 65536 ");
    WriteMapText(image_ + ".bmap", text, false);
    // A drive smaller than the image would be asked about.
    DescribeDrive(table_->records[0], loop_->Path(), ImageBytes / 2, 512);

    int questions = 0;
    std::vector<std::string> boxes;
    runState = RunState::Idle;
    currentAction = ActionType::Write;
    JobOptions options;
    options.imagePath = image_;
    StartWriteJob(*table_, options, [&](const std::string&) { return ++questions, true; },
                  [&](const std::string& text) { boxes.push_back(text); });
    EXPECT_EQ(runState.load(), RunState::StartFailed);
    runState = RunState::Idle;
    EXPECT_EQ(questions, 0);
    EXPECT_FALSE(table_->records[0].workerThread.joinable());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("its BmapFileChecksum does not match the file"), std::string::npos) << boxes[0];
    EXPECT_TRUE(log_.Contains("Error: Block map " + image_ + ".bmap refused: its BmapFileChecksum does not match"));
    const std::vector<unsigned char> drive = ReadAllDirect(loop_->Path(), ImageBytes + 8 * MiB);
    EXPECT_EQ(FirstOtherThan(drive, DriveByte), -1);
}

TEST_F(BlockMapWrite, CompressedImageUsesTheMapOfItsDecompressedName) {
    if (!HaveTool("xz")) GTEST_SKIP() << "needs xz";
    RunOrFail({"xz", "-1", "-T1", "-k", image_});
    JobOptions options;
    options.imagePath = image_ + ".xz";
    RunWriteJob(*table_, options);
    DriveRecord& drive = table_->records[0];
    EXPECT_EQ(drive.status.load(), DriveStatus::Done) << drive.statusText;
    EXPECT_TRUE(log_.Contains("Using block map " + image_ + ".bmap: 1171 of 65536 blocks mapped."));
    EXPECT_TRUE(log_.Contains("[MATCHED]"));
    ExpectOnlyMappedWritten();
}

TEST_F(BlockMapWrite, OptionOffWritesTheWholeImage) {
    JobOptions options;
    options.imagePath = image_;
    options.useBlockMap = false;
    RunWriteJob(*table_, options);
    EXPECT_EQ(table_->records[0].status.load(), DriveStatus::Done) << table_->records[0].statusText;
    EXPECT_FALSE(log_.Contains("Using block map"));
    const std::vector<unsigned char> drive = ReadAllDirect(loop_->Path(), ImageBytes);
    EXPECT_TRUE(drive == ReadAllDirect(image_, ImageBytes));
}

// A drive of 64 MiB over bytes of 0xEE, an image of 4 MiB beside it raw
// (board.img) and gzipped (board.img.gz, whose size is known only at its
// end), and a raw image larger than the drive (large.img). The map of
// board.img.gz is board.img.bmap.
class MapBeside : public ::testing::Test {
protected:
    static constexpr uint64_t DriveBytes = 64 * MiB;
    static constexpr uint64_t ImageSize = 4 * MiB;

    void SetUp() override {
        TARNWICK_REQUIRE_LOOP();
        if (!HaveTool("gzip")) GTEST_SKIP() << "needs gzip";
        image_ = PatternBytes(ImageSize, 5);
        WriteFileBytes(dir_ / "board.img", image_);
        RunOrFail({"gzip", "-1", "-k", dir_ / "board.img"});
        MakeSparseImage(dir_ / "large.img", DriveBytes + 8 * MiB, {{0, 8192}, {DriveBytes + MiB, 4096}});
        loop_ = std::make_unique<LoopDevice>(DriveBytes);
        ASSERT_TRUE(loop_->Ok());
    }

    // A fresh record and drive for each case.
    void FreshDrive() {
        loop_->Fill(DriveByte);
        table_->records[0].Clear();
        DescribeDrive(table_->records[0], loop_->Path(), DriveBytes, 512);
    }

    struct Outcome {
        RunState afterSetUp = RunState::Idle;
        int questions = 0;
        std::vector<std::string> boxes;
    };

    // The write as the run would drive it, every question answered Yes.
    Outcome Write(const std::string& image) {
        Outcome outcome;
        runState = RunState::Idle;
        currentAction = ActionType::Write;
        JobOptions options;
        options.imagePath = image;
        StartWriteJob(*table_, options, [&](const std::string&) { return ++outcome.questions, true; },
                      [&](const std::string& text) { outcome.boxes.push_back(text); });
        outcome.afterSetUp = runState.load();
        if (outcome.afterSetUp != RunState::StartFailed) {
            runState = RunState::Running;
            for (DriveRecord& drive : table_->records)
                if (drive.workerThread.joinable()) drive.workerThread.join();
        }
        runState = RunState::Idle;
        currentAction = ActionType::Zero;
        return outcome;
    }

    long long FirstWritten() const { return FirstOtherThan(ReadAllDirect(loop_->Path(), DriveBytes), DriveByte); }

    TempDir dir_;
    std::vector<unsigned char> image_;
    std::unique_ptr<LoopDevice> loop_;
    std::unique_ptr<DriveTable> table_ = NewTable();
    LogCapture log_;
};

constexpr uint64_t Top = std::numeric_limits<uint64_t>::max();

// Whether a line from the `from`th on holds `text`.
bool SaidSince(const LogCapture& log, size_t from, const std::string& text) {
    const std::vector<std::string> lines = log.Lines();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return true;
    return false;
}

// A map whose own checksum is right and which says something no write may
// act on.
struct HostileMap {
    const char* name;
    const char* image;  // beside board.img.bmap or large.img.bmap
    uint64_t imageSize;
    std::vector<BlockRange> ranges;  // of 4096-byte blocks
    bool refusedBySetUp;             // else by the drive's worker
    std::string reason;              // after "refused: "
};

TEST_F(MapBeside, HostileMapsAreRefusedAndTheDriveKeepsEveryByte) {
    const std::string sum(64, 'a');
    const std::vector<HostileMap> maps = {
        {"ImageSize 2^64-4096 beside a .gz", "board.img.gz", Top - 4095, {{(Top >> 12) - 1, (Top >> 12) - 1, sum}},
         true, "its ImageSize 18446744073709547520 is larger than any drive"},
        {"ImageSize 2^50 beside a .gz", "board.img.gz", 1ull << 50,
         {{0, 1, sum}, {(1ull << 38) - 1, (1ull << 38) - 1, sum}}, false,
         "its ImageSize 1125899906842624 is larger than drive"},
        {"range past ImageSize", "board.img.gz", ImageSize, {{0, 1, sum}, {1020, 1030, sum}}, true,
         "its range 1020-1030 lies outside the image"},
        {"range end that wraps", "board.img.gz", ImageSize, {{1000, Top, sum}}, true,
         "its range 1000-18446744073709551615 lies outside the image"},
        {"ImageSize a block larger than the drive", "board.img.gz", DriveBytes + 4096, {{0, 1, sum}}, false,
         "its ImageSize 67112960 is larger than drive"},
        {"raw image larger than the drive", "large.img", DriveBytes + 8 * MiB, {{0, 1, sum}}, false,
         "its ImageSize 75497472 is larger than drive"},
    };
    for (const HostileMap& hostile : maps) {
        SCOPED_TRACE(hostile.name);
        FreshDrive();
        const std::string image = dir_ / hostile.image;
        const std::string name = hostile.image;
        const std::string map = dir_ / (name.substr(0, name.find(".img")) + ".img.bmap");
        WriteMapText(map, BlockMapText(hostile.imageSize, 4096, hostile.ranges), true);
        const size_t before = log_.Lines().size();

        const Outcome outcome = Write(image);
        const DriveRecord& drive = table_->records[0];
        EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
        EXPECT_EQ(outcome.questions, 0);
        const std::string line = "Error: Block map " + map + " refused: " + hostile.reason;
        EXPECT_TRUE(SaidSince(log_, before, line)) << line;
        if (hostile.refusedBySetUp) {
            EXPECT_EQ(outcome.afterSetUp, RunState::StartFailed);
            EXPECT_EQ(drive.statusText, "Block map refused.");
            ASSERT_EQ(outcome.boxes.size(), 1u);
            EXPECT_NE(outcome.boxes[0].find(hostile.reason), std::string::npos) << outcome.boxes[0];
        } else {
            EXPECT_EQ(outcome.afterSetUp, RunState::Idle);  // the worker was started
            EXPECT_EQ(drive.statusText, "Block map larger than drive.");
            EXPECT_TRUE(outcome.boxes.empty());
        }
        EXPECT_EQ(FirstWritten(), -1);
        std::filesystem::remove(map);
    }
}

// tarnwick-cli on the same kind of map: the refusal said, status 1, the
// drive untouched.
TEST_F(MapBeside, CommandLineWriteWithAMapLargerThanTheDriveEndsWithStatusOne) {
    FreshDrive();
    const std::string map = dir_ / "board.img.bmap";
    WriteMapText(map, BlockMapText(1ull << 50, 4096, {{(1ull << 38) - 1, (1ull << 38) - 1, std::string(64, 'a')}}),
                 true);
    const CommandResult result = test::Run({"env", "TARNWICK_TEST_DRIVES=" + loop_->Path(), TARNWICK_CLI, "write",
                                            "--yes", dir_ / "board.img.gz", loop_->Path()});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("Error: Block map " + map + " refused: its ImageSize 1125899906842624 is larger than "
                                 "drive"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Block map larger than drive."), std::string::npos) << result.output;
    EXPECT_EQ(FirstWritten(), -1);
}

// The largest kilobyte a process has held since the last reset, from
// /proc/self/status; -1 when it cannot be read.
long PeakResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A map of 2^50 bytes, every block mapped, on a drive that large (a FUSE
// file whose bytes repeat every 64 MiB) beside a .gz of 4 MiB: the write
// walks the pieces as the image yields them, reaches the image's end and
// fails naming the sizes; a drive smaller than the map, in the same run, is
// refused on its own and keeps its bytes. Listing 2^30 pieces up front
// would not fit in memory.
TEST_F(MapBeside, APetabyteMapIsWalkedWithoutListingItsPieces) {
    REQUIRE_FUSE();
    FreshDrive();
    constexpr uint64_t Huge = 1ull << 50;
    const std::vector<unsigned char> fill(DriveBytes, DriveByte);
    FaultyFile fake(Huge, {"--wrap-from", std::to_string(DriveBytes)}, &fill);
    ASSERT_TRUE(fake.Ready());
    LoopDevice big(fake.Path());
    ASSERT_TRUE(big.Ok());
    DescribeDrive(table_->records[1], big.Path(), Huge, 512, PartitionStyle::Mbr, 1);

    const std::string map = dir_ / "board.img.bmap";
    WriteMapText(map, BlockMapText(Huge, 4096, {{0, (Huge >> 12) - 1, std::string(64, 'a')}}), true);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts afresh
    const long peakBefore = PeakResidentKiB();

    const Outcome outcome = Write(dir_ / "board.img.gz");
    EXPECT_EQ(outcome.afterSetUp, RunState::Idle);
    EXPECT_TRUE(log_.Contains("Using block map " + map + ": 274877906944 of 274877906944 blocks mapped."));
    const DriveRecord& large = table_->records[1];
    EXPECT_EQ(large.status.load(), DriveStatus::Failed);
    EXPECT_EQ(large.statusText, "Image size differs from its block map.");
    EXPECT_TRUE(log_.Contains("Error: Image " + dir_ / "board.img.gz" +
                              " holds 4194304 bytes, not the 1125899906842624 bytes of its block map " + map + "."));
    const std::vector<unsigned char> written = ReadAllDirect(big.Path(), 2 * ImageSize);
    EXPECT_TRUE(std::equal(image_.begin(), image_.end(), written.begin())) << "the image's pieces";
    EXPECT_EQ(FirstOtherThan(written, DriveByte, ImageSize), -1) << "past the image";
    // Far below the 16 GiB a list of 2^30 pieces would take.
    EXPECT_LT(PeakResidentKiB() - peakBefore, 1l << 20) << "KiB";

    EXPECT_EQ(table_->records[0].statusText, "Block map larger than drive.");
    EXPECT_EQ(FirstWritten(), -1);
}

// A map's name that holds something other than a regular file: said at
// level 1 and passed over; the image is written whole and verified.
TEST_F(MapBeside, MapNameThatIsNoRegularFileIsSaidAndTheImageWrittenWhole) {
    struct Kind {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const std::vector<Kind> kinds = {
        {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
        {"directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
        {"link to /dev/zero", [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
        {"link to nothing", [](const std::string& path) { ASSERT_EQ(symlink("/nowhere/at/all", path.c_str()), 0); }},
    };
    debugMode = 0;  // level 1 and below reach the pane, level 2 does not
    for (const Kind& kind : kinds) {
        for (const char* image : {"board.img", "board.img.gz"}) {
            SCOPED_TRACE(std::string(kind.name) + " beside " + image);
            FreshDrive();
            const std::string map = dir_ / "board.img.bmap";
            kind.make(map);
            const size_t before = log_.Lines().size();
            const Outcome outcome = Write(dir_ / image);
            const DriveRecord& drive = table_->records[0];
            EXPECT_EQ(drive.status.load(), DriveStatus::Done) << drive.statusText;
            EXPECT_TRUE(outcome.boxes.empty());
            EXPECT_TRUE(SaidSince(log_, before, "Block map " + map + " is not a regular file: not used."));
            EXPECT_FALSE(log_.Contains("Using block map"));
            EXPECT_TRUE(SaidSince(log_, before, "[MATCHED]"));
            const std::vector<unsigned char> bytes = ReadAllDirect(loop_->Path(), DriveBytes);
            EXPECT_TRUE(std::equal(image_.begin(), image_.end(), bytes.begin())) << "the image whole";
            EXPECT_EQ(FirstOtherThan(bytes, DriveByte, ImageSize), -1) << "past the image";
            std::filesystem::remove(map);
        }
    }
}

}  // namespace
}  // namespace tarnwick::test
