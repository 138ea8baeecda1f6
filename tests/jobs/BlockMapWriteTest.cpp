// The write job with a block map made by bmaptool, on real loop drives: only
// the mapped ranges are written (the drive keeps its own bytes elsewhere,
// also inside the first MiB), the verification reads them back against the
// map's checksums, a changed range checksum ends NOT MATCHED naming the
// range, a map whose own checksum is wrong is refused before any question,
// and a compressed image finds the map of its decompressed name.
#include <gtest/gtest.h>

#include "common/ProcessState.h"
#include "image/BlockMap.h"
#include "jobs/write/WriteJob.h"
#include "tests/jobs/BlockMapSupport.h"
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
    WriteOptions options;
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

    WriteOptions options;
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
    WriteOptions options;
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
    WriteOptions options;
    options.imagePath = image_ + ".xz";
    RunWriteJob(*table_, options);
    DriveRecord& drive = table_->records[0];
    EXPECT_EQ(drive.status.load(), DriveStatus::Done) << drive.statusText;
    EXPECT_TRUE(log_.Contains("Using block map " + image_ + ".bmap: 1171 of 65536 blocks mapped."));
    EXPECT_TRUE(log_.Contains("[MATCHED]"));
    ExpectOnlyMappedWritten();
}

TEST_F(BlockMapWrite, OptionOffWritesTheWholeImage) {
    WriteOptions options;
    options.imagePath = image_;
    options.useBlockMap = false;
    RunWriteJob(*table_, options);
    EXPECT_EQ(table_->records[0].status.load(), DriveStatus::Done) << table_->records[0].statusText;
    EXPECT_FALSE(log_.Contains("Using block map"));
    const std::vector<unsigned char> drive = ReadAllDirect(loop_->Path(), ImageBytes);
    EXPECT_TRUE(drive == ReadAllDirect(image_, ImageBytes));
}

}  // namespace
}  // namespace tarnwick::test
