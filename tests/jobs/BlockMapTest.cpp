// Block maps read and checked on their own: a map made by bmaptool, and one
// fault of each kind in a copy of it, each refused naming its check; the
// last block of the largest image a map may describe; names of a map that
// are no regular file; the positions of the capacity check over drives of
// several sizes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "jobs/create/BlockMap.h"
#include "jobs/write/CapacityCheck.h"
#include "tests/jobs/BlockMapSupport.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;

TEST(BlockMap, MapMadeByBmaptoolIsReadWithItsRanges) {
    if (!HaveTool("bmaptool")) GTEST_SKIP() << "needs bmaptool (bmap-tools)";
    TempDir dir;
    const std::string image = MakeSparseImage(dir / "board.img", 16 * MiB, {{0, 8192}, {5 * MiB, 2 * MiB}});
    RunOrFail({"bmaptool", "create", "-o", image + ".bmap", image});
    BlockMap map;
    std::string error;
    ASSERT_TRUE(ReadBlockMap(image + ".bmap", map, error)) << error;
    EXPECT_EQ(map.version.substr(0, 2), "2.");
    EXPECT_EQ(map.imageSize, 16 * MiB);
    EXPECT_EQ(map.blockSize, 4096u);
    EXPECT_EQ(map.checksumType, "sha256");
    ASSERT_EQ(map.ranges.size(), 2u);
    EXPECT_EQ(map.ranges[0].first, 0u);
    EXPECT_EQ(map.ranges[0].last, 1u);
    EXPECT_EQ(map.ranges[1].first, 5 * MiB / 4096);
    EXPECT_EQ(map.MappedBytes(), 8192 + 2 * MiB);
    EXPECT_TRUE(CheckBlockMapSize(map, 16 * MiB, error));
    EXPECT_FALSE(CheckBlockMapSize(map, 16 * MiB + 512, error));
    EXPECT_NE(error.find("ImageSize"), std::string::npos) << error;
    EXPECT_EQ(FindBlockMap(image), image + ".bmap");
}

TEST(BlockMap, MapOfACompressedImageIsFoundUnderTheNameWithoutItsSuffix) {
    TempDir dir;
    WriteFileBytes(dir / "board.img.xz", {1});
    WriteFileBytes(dir / "board.img.bmap", {1});
    EXPECT_EQ(FindBlockMap(dir / "board.img.xz"), dir / "board.img.bmap");
    EXPECT_EQ(FindBlockMap(dir / "other.img"), "");
}

// A fault put into a good map's text; `resign` recomputes its own checksum
// afterwards, so that only the fault itself is wrong.
struct MapFault {
    const char* name;
    std::string from;
    std::string to;
    bool resign;
    const char* named;  // in the error
};

TEST(BlockMap, EveryFaultIsRefusedNamingItsCheck) {
    const std::vector<BlockRange> ranges = {{0, 1, std::string(64, 'a')}, {10, 12, std::string(64, 'b')}};
    const std::string good = BlockMapText(64 * 4096, 4096, ranges);
    const std::vector<MapFault> faults = {
        {"own checksum", "<BmapFileChecksum> ", "<BmapFileChecksum> 0", false, "BmapFileChecksum"},
        {"a byte changed", "<BlocksCount> 64", "<BlocksCount> 65", false, "BmapFileChecksum does not match"},
        {"out of order", "> 10-12 <", "> 0-0 <", true, "out of order or overlaps"},
        {"overlapping", "> 10-12 <", "> 1-12 <", true, "out of order or overlaps"},
        {"outside", "> 10-12 <", "> 62-64 <", true, "outside the image"},
        {"backwards", "> 10-12 <", "> 12-10 <", true, "runs backwards"},
        {"mapped count", "<MappedBlocksCount> 5", "<MappedBlocksCount> 6", true, "MappedBlocksCount"},
        {"blocks count", "<BlocksCount> 64", "<BlocksCount> 63", true, "BlocksCount does not fit"},
        {"checksum type", "sha256 </ChecksumType>", "md5 </ChecksumType>", true, "ChecksumType"},
        {"range checksum", std::string(64, 'b'), "xyz", true, "has no valid checksum"},
        {"not XML", "</BlockMap>", "</Blockmap>", true, "not well-formed XML"},
        {"ImageSize past any offset", "<ImageSize> 262144", "<ImageSize> 9223372036854775808", true,
         "its ImageSize 9223372036854775808 is larger than any drive"},
        {"range end wrapping", "> 10-12 <", "> 10-18446744073709551615 <", true, "lies outside the image"},
    };
    TempDir dir;
    BlockMap map;
    std::string error;
    WriteMapText(dir / "good.bmap", good, false);
    ASSERT_TRUE(ReadBlockMap(dir / "good.bmap", map, error)) << error;
    for (const MapFault& fault : faults) {
        std::string text = good;
        const size_t at = text.find(fault.from);
        ASSERT_NE(at, std::string::npos) << fault.name;
        text.replace(at, fault.from.size(), fault.to);
        WriteMapText(dir / "bad.bmap", text, fault.resign);
        EXPECT_FALSE(ReadBlockMap(dir / "bad.bmap", map, error)) << fault.name;
        EXPECT_NE(error.find(fault.named), std::string::npos) << fault.name << ": " << error;
    }
}

// The largest image a map may describe: the last block, cut at ImageSize,
// measured without (last + 1) * BlockSize wrapping.
TEST(BlockMap, LastBlockOfTheLargestImageIsMeasuredWithoutWrapping) {
    constexpr uint64_t Largest = (1ull << 63) - 1;
    constexpr uint64_t Blocks = (Largest >> 12) + 1;
    const std::vector<BlockRange> ranges = {{0, 0, std::string(64, 'a')},
                                            {Blocks - 2, Blocks - 1, std::string(64, 'b')}};
    TempDir dir;
    WriteMapText(dir / "top.bmap", BlockMapText(Largest, 4096, ranges), true);
    BlockMap map;
    std::string error;
    ASSERT_TRUE(ReadBlockMap(dir / "top.bmap", map, error)) << error;
    EXPECT_EQ(map.blocksCount, Blocks);
    EXPECT_EQ(map.RangeStart(map.ranges[1]), (Blocks - 2) * 4096);
    EXPECT_EQ(map.RangeLength(map.ranges[1]), 4096u + 4095u);
    EXPECT_EQ(map.MappedBytes(), 4096u + 4096u + 4095u);
}

// Names of a map that hold no regular file are told and passed over, found
// by stat alone: a FIFO is never opened (it would wait for a writer).
TEST(BlockMap, MapNamesThatAreNoRegularFilesAreToldAndPassedOver) {
    TempDir dir;
    WriteFileBytes(dir / "board.img.xz", {1});
    const std::vector<std::pair<const char*, std::function<int(const std::string&)>>> kinds = {
        {"FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0644); }},
        {"directory", [](const std::string& path) { return mkdir(path.c_str(), 0755); }},
        {"link to /dev/zero", [](const std::string& path) { return symlink("/dev/zero", path.c_str()); }},
        {"link to nothing", [](const std::string& path) { return symlink("/nowhere/at/all", path.c_str()); }},
    };
    for (const auto& [name, make] : kinds) {
        SCOPED_TRACE(name);
        const std::string beside = dir / "board.img.xz.bmap";
        ASSERT_EQ(make(beside), 0);
        std::vector<std::string> notRegular;
        EXPECT_EQ(FindBlockMap(dir / "board.img.xz", &notRegular), "");
        EXPECT_EQ(notRegular, std::vector<std::string>{beside});
        // The map under the name without the suffix is still found.
        WriteFileBytes(dir / "board.img.bmap", {1});
        notRegular.clear();
        EXPECT_EQ(FindBlockMap(dir / "board.img.xz", &notRegular), dir / "board.img.bmap");
        EXPECT_EQ(notRegular, std::vector<std::string>{beside});
        std::filesystem::remove(beside);
        std::filesystem::remove(dir / "board.img.bmap");
    }
    // A link to a regular map is a map.
    WriteFileBytes(dir / "real.bmap", {1});
    ASSERT_EQ(symlink((dir / "real.bmap").c_str(), (dir / "board.img.xz.bmap").c_str()), 0);
    std::vector<std::string> notRegular;
    EXPECT_EQ(FindBlockMap(dir / "board.img.xz", &notRegular), dir / "board.img.xz.bmap");
    EXPECT_TRUE(notRegular.empty());
}

TEST(CapacityCheck, PositionsCoverPowersOfTwoTheEndAndAtLeast64MiB) {
    for (uint64_t size : std::vector<uint64_t>{64 * MiB, 100 * MiB + 512, 8ull << 30, 2ull << 40}) {
        const std::vector<uint64_t> offsets = CapacityProbeOffsets(size);
        ASSERT_FALSE(offsets.empty());
        EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end())) << size;
        for (size_t i = 1; i < offsets.size(); ++i) EXPECT_GE(offsets[i], offsets[i - 1] + CapacityProbeBytes) << size;
        EXPECT_EQ(offsets.front(), 0u);
        EXPECT_EQ(offsets.back(), size - CapacityProbeBytes) << size;
        EXPECT_GE(offsets.size() * CapacityProbeBytes, std::min<uint64_t>(CapacityProbeTotal, size)) << size;
        for (uint64_t power = MiB; power < size - CapacityProbeBytes; power *= 2)
            EXPECT_TRUE(std::binary_search(offsets.begin(), offsets.end(), power)) << size << " " << power;
    }
}

}  // namespace
}  // namespace tarnwick::test
