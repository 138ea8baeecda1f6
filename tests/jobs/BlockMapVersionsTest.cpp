// Block maps of every format version, as the block-map tool and its users
// make them: an image laid out as the tool's own test image, its 2.0 map
// made by bmaptool (also with --no-checksum), and the 1.0 to 1.4 forms of
// it, each written to a real loop drive from the raw image and from its
// gzip, xz, bzip2 and zstd forms: the mapped ranges exact, the rest of the
// drive kept, verified by the map's checksums or, where the map has none,
// against the image itself. A 1.3 map with a range taken out is refused by
// its BmapFileSHA1 before anything is written; the comparison with the image
// finds a drive that differs in one byte, raw and decoded alike.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "common/ProcessState.h"
#include "image/BlockMap.h"
#include "image/BlockMapCheck.h"
#include "jobs/write/WriteJob.h"
#include "tests/jobs/BlockMapSupport.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t ImageSize = 821752;
constexpr uint64_t DriveBytes = 2 * MiB;
constexpr unsigned char DriveByte = 0xEE;

struct Version {
    const char* name;         // bmap_versions.py's, or "2.0" / "no-checksum" from bmaptool itself
    const char* type;         // the checksum type read
    bool rangeChecksums;      // else verified against the image
};

const std::vector<Version> Versions = {
    {"1.0", "sha1", false}, {"1.1", "sha1", true},  {"1.2", "sha1", true},      {"1.3", "sha1", true},
    {"1.4", "sha256", true}, {"2.0", "sha256", true}, {"2.0-upper", "sha256", true}, {"no-checksum", "sha256", false},
};

class ToolMaps : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTool("bmaptool")) GTEST_SKIP() << "needs bmaptool (bmap-tools)";
        image_ = MakeToolTestImage(dir_ / "test.image");
        RunOrFail({"bmaptool", "-q", "create", "-o", dir_ / "v2.0.bmap", image_});
        RunOrFail({"bmaptool", "-q", "create", "--no-checksum", "-o", dir_ / "vno-checksum.bmap", image_});
        for (const Version& version : Versions) {
            const std::string name = version.name;
            if (name != "2.0" && name != "no-checksum") MakeMapVersion(dir_ / "v2.0.bmap", image_, name, Map(name));
        }
    }

    std::string Map(const std::string& version) const { return dir_ / ("v" + version + ".bmap"); }

    TempDir dir_;
    std::string image_;
    LogCapture log_;
};

TEST_F(ToolMaps, EveryVersionIsReadAsItsFormatSays) {
    for (const Version& version : Versions) {
        SCOPED_TRACE(version.name);
        BlockMap map;
        std::string error;
        ASSERT_TRUE(ReadBlockMap(Map(version.name), map, error)) << error;
        EXPECT_EQ(map.checksumType, version.type);
        EXPECT_EQ(map.rangeChecksums, version.rangeChecksums);
        EXPECT_EQ(map.imageSize, ImageSize);
        EXPECT_EQ(map.blocksCount, 201u);
        EXPECT_EQ(map.mappedBlocksCount, 117u);
        ASSERT_EQ(map.ranges.size(), 48u);
        EXPECT_EQ(map.ranges[47].first, 198u);
        if (version.rangeChecksums) {
            EXPECT_EQ(map.ranges[0].checksum.size(), map.checksumType == "sha1" ? 40u : 64u);
        }
    }
}

// A 1.3 map with one range taken out and its count made right again: only
// its BmapFileSHA1 tells, and the map is refused.
TEST_F(ToolMaps, V13MapWithARangeTakenOutIsRefusedByItsFileSha1) {
    std::string text = ReadTextFile(Map("1.3"));
    const size_t at = text.find("> 98-105 <");
    ASSERT_NE(at, std::string::npos);
    const size_t begin = text.rfind("        <Range", at);
    text.erase(begin, text.find('\n', at) + 1 - begin);
    text.replace(text.find("<MappedBlocksCount> 117"), 23, "<MappedBlocksCount> 109");
    WriteMapText(Map("1.3"), text, false);
    BlockMap map;
    std::string error;
    EXPECT_FALSE(ReadBlockMap(Map("1.3"), map, error));
    EXPECT_EQ(error, "its BmapFileSHA1 does not match the file");
    // Upper-case hex of a right file checksum is the same checksum.
    std::string upper = ReadTextFile(Map("2.0-upper"));
    EXPECT_NE(upper.find("<BmapFileChecksum> "), std::string::npos);
    EXPECT_TRUE(ReadBlockMap(Map("2.0-upper"), map, error)) << error;
}

// The image's forms as the tool's tests compress it.
struct Form {
    const char* suffix;
    std::vector<std::string> make;  // the command, the image's path appended
};

class ToolMapsWrite : public ToolMaps {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_LOOP();
        ToolMaps::SetUp();
        if (IsSkipped()) return;
        loop_ = std::make_unique<LoopDevice>(DriveBytes);
        ASSERT_TRUE(loop_->Ok());
        imageBytes_ = ReadAllDirect(image_, ImageSize);
    }

    void FreshDrive() {
        loop_->Fill(DriveByte);
        table_->records[0].Clear();
        DescribeDrive(table_->records[0], loop_->Path(), DriveBytes, 512);
    }

    // Every mapped block equals the image, every other byte is the drive's.
    void ExpectOnlyMappedWritten(const BlockMap& map) {
        const std::vector<unsigned char> drive = ReadAllDirect(loop_->Path(), DriveBytes);
        uint64_t from = 0;
        for (const BlockRange& range : map.ranges) {
            const uint64_t start = map.RangeStart(range);
            const uint64_t length = map.RangeLength(range);
            EXPECT_EQ(FirstOtherThan(drive, DriveByte, from, start), -1) << "unmapped before block " << range.first;
            EXPECT_TRUE(std::equal(imageBytes_.begin() + start, imageBytes_.begin() + start + length,
                                   drive.begin() + start))
                << "blocks " << range.first << "-" << range.last;
            from = start + length;
        }
        EXPECT_EQ(FirstOtherThan(drive, DriveByte, from), -1) << "past the last range";
    }

    std::unique_ptr<LoopDevice> loop_;
    std::unique_ptr<DriveTable> table_ = NewTable();
    std::vector<unsigned char> imageBytes_;
};

TEST_F(ToolMapsWrite, EveryVersionAndFormIsWrittenByItsRangesAndVerified) {
    std::vector<Form> forms = {{"", {}}};
    if (HaveTool("gzip")) forms.push_back({".gz", {"gzip", "-k", "-9"}});
    if (HaveTool("xz")) forms.push_back({".xz", {"xz", "-k", "-T1"}});
    if (HaveTool("bzip2")) forms.push_back({".bz2", {"bzip2", "-k"}});
    if (HaveTool("zstd")) forms.push_back({".zst", {"zstd", "-q", "-k"}});
    for (const Form& form : forms) {
        if (form.make.empty()) continue;
        std::vector<std::string> command = form.make;
        command.push_back(image_);
        RunOrFail(command);
    }
    for (const Version& version : Versions) {
        BlockMap map;
        std::string error;
        ASSERT_TRUE(ReadBlockMap(Map(version.name), map, error)) << error;
        RunOrFail({"cp", Map(version.name), image_ + ".bmap"});
        for (const Form& form : forms) {
            SCOPED_TRACE(std::string(version.name) + " map, image" + form.suffix);
            FreshDrive();
            const size_t before = log_.Lines().size();
            JobOptions options;
            options.imagePath = image_ + form.suffix;
            RunWriteJob(*table_, options);
            const DriveRecord& drive = table_->records[0];
            EXPECT_EQ(drive.status.load(), DriveStatus::Done) << drive.statusText;
            const std::vector<std::string> lines = log_.Lines();
            auto said = [&](const std::string& text) {
                return std::any_of(lines.begin() + static_cast<long>(before), lines.end(),
                                   [&](const std::string& line) { return line.find(text) != std::string::npos; });
            };
            EXPECT_TRUE(said("Using block map " + image_ + ".bmap: 117 of 201 blocks mapped."));
            if (version.rangeChecksums) {
                EXPECT_TRUE(said("48 of 48 ranges checked")) << "by the map's checksums";
            } else {
                EXPECT_TRUE(said("carries no range checksums: the drive is verified against the image itself."));
                EXPECT_TRUE(said("against image " + image_ + form.suffix));
                EXPECT_TRUE(said("48 of 48 ranges compared"));
            }
            EXPECT_TRUE(said("[MATCHED]"));
            ExpectOnlyMappedWritten(map);
        }
    }
}

TEST_F(ToolMapsWrite, TamperedV13MapIsRefusedAndTheDriveKeepsEveryByte) {
    std::string text = ReadTextFile(Map("1.3"));
    const size_t at = text.find("> 198-199 <");
    ASSERT_NE(at, std::string::npos);
    const size_t begin = text.rfind("        <Range", at);
    text.erase(begin, text.find('\n', at) + 1 - begin);
    text.replace(text.find("<MappedBlocksCount> 117"), 23, "<MappedBlocksCount> 115");
    WriteMapText(image_ + ".bmap", text, false);
    FreshDrive();
    JobOptions options;
    options.imagePath = image_;
    std::vector<std::string> boxes;
    runState = RunState::Idle;
    currentAction = ActionType::Write;
    StartWriteJob(*table_, options, {}, [&](const std::string& text) { boxes.push_back(text); });
    EXPECT_EQ(runState.load(), RunState::StartFailed);
    runState = RunState::Idle;
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_FALSE(table_->records[0].workerThread.joinable());
    EXPECT_EQ(table_->records[0].statusText, "Block map refused.");
    EXPECT_TRUE(log_.Contains("Error: Block map " + image_ +
                              ".bmap refused: its BmapFileSHA1 does not match the file. Nothing was written."));
    EXPECT_EQ(FirstOtherThan(ReadAllDirect(loop_->Path(), DriveBytes), DriveByte), -1);
}

// The comparison with the image, on its own: the drive holds the image's
// ranges but for one byte in blocks 98-105; the raw image and its xz form
// (decoded again, the bytes between the ranges passed over) both find it.
TEST_F(ToolMapsWrite, ComparisonWithTheImageFindsTheByteThatDiffers) {
    BlockMap map;
    std::string error;
    ASSERT_TRUE(ReadBlockMap(Map("no-checksum"), map, error)) << error;
    std::vector<unsigned char> written = imageBytes_;
    constexpr uint64_t Wrong = 98 * 4096 + 5000;
    written[Wrong] ^= 0x40;
    std::vector<std::string> images = {image_};
    if (HaveTool("xz")) {
        RunOrFail({"xz", "-k", "-T1", image_});
        images.push_back(image_ + ".xz");
    }
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        FreshDrive();
        WriteBytes(loop_->Path(), 0, written);
        DriveRecord& drive = table_->records[0];
        drive.imagePath = image;
        drive.driveHandle = ::open(loop_->Path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(drive.driveHandle, 0);
        runState = RunState::Running;
        const int result = VerifyBlockMapAgainstImage(drive, map, "test.map");
        runState = RunState::Idle;
        ::close(drive.driveHandle);
        drive.driveHandle = -1;
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(log_.Contains("28 of 48 ranges compared"));
        EXPECT_TRUE(log_.Contains("First range that differs: blocks 98-105 (bytes 401408 to 434175), first at byte " +
                                  std::to_string(Wrong) + " [NOT MATCHED]"));
    }
}

}  // namespace
}  // namespace tarnwick::test
