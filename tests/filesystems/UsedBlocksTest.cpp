// The used-block readers on real volumes: each kind made by its own mkfs,
// filled by its own tools, then read by its reader. What the reader lists
// must restore every file exactly onto a target full of other bytes, agree
// with the file system's own count of used space, and leave out what the
// file system freed whatever it still holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

#include "filesystems/OnDisk.h"
#include "filesystems/UsedBlocks.h"
#include "tests/filesystems/TestVolumes.h"
#include "tests/support/Bytes.h"

namespace tarnwick::test {
namespace {

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The files each volume is given: data with a run of zeros inside, an
// all-zero file, a folder with small files (more than one cluster of
// entries), and one written last into a gap and beyond it.
const char kFragmented[] = "fragmented.bin";
std::map<std::string, Bytes> SourceFiles() {
    std::map<std::string, Bytes> files{
        {"zeros inside.bin", Concat({RandomBytes(MiB, 1), Bytes(MiB, 0), RandomBytes(MiB, 2)})},
        {"all zeros.bin", Bytes(512 * KiB, 0)},
        {"folder/half zeros.bin", Concat({Bytes(100 * KiB, 0), RandomBytes(60 * KiB, 3)})},
        {kFragmented, Concat({RandomBytes(200 * KiB, 6), Bytes(100 * KiB, 0)})},
    };
    for (int i = 0; i < 40; ++i) {
        const std::string text = "small file " + std::to_string(i) + "\n";
        files["folder/small " + std::to_string(i) + ".txt"] = Bytes(text.begin(), text.end());
    }
    return files;
}

// Whether any used byte lies in [offset, offset + length).
bool AnyUsed(const std::vector<ByteExtent>& used, uint64_t offset, uint64_t length) {
    for (const ByteExtent& e : used)
        if (e.offset < offset + length && offset < e.offset + e.length) return true;
    return false;
}

// Whether every byte of [offset, offset + length) is used.
bool AllUsed(const std::vector<ByteExtent>& used, uint64_t offset, uint64_t length) {
    for (const ByteExtent& e : used)
        if (e.offset <= offset && offset + length <= e.offset + e.length) return true;
    return false;
}

uint64_t UsedTotal(const std::vector<ByteExtent>& used) {
    uint64_t total = 0;
    for (const ByteExtent& e : used) total += e.length;
    return total;
}

class RealVolumeTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RealVolumeTest, ListsEveryUsedByteAndNoFreedOne) {
    const VolumeKind& kind = KindNamed(GetParam());
    if (std::string missing = VolumeToolsMissing(kind); !missing.empty()) GTEST_SKIP() << missing;
    TempDir dir;
    const std::string image = dir / "volume.img";
    MakeVolume(kind, image);

    // A file put in first and taken out last: its bytes stay where they
    // were, in clusters the file system now counts free.
    const Bytes gone = RandomBytes(256 * KiB, 4);
    const std::map<std::string, Bytes> files = SourceFiles();
    SpaceCount space;
    {
        VolumeFiles volume(kind, image);
        volume.Put("gone.bin", gone);
        volume.Put("gap.bin", RandomBytes(128 * KiB, 7));
        for (const auto& [path, bytes] : files)
            if (path != kFragmented) volume.Put(path, bytes);
        volume.Remove("gap.bin");
        volume.Put(kFragmented, files.at(kFragmented));
        volume.Remove("gone.bin");
        space = volume.Space();
    }
    ASSERT_FALSE(HasFailure());

    const Bytes source = ReadWholeFile(image);
    ASSERT_EQ(source.size(), kind.size);
    const UsedBlocks result = kind.reader(BoundedRead(source), source.size());
    ASSERT_EQ(result.outcome, UsedBlocksOutcome::Read) << result.reason;
    EXPECT_EQ(result.fileSystem, kind.fileSystem);
    ASSERT_FALSE(result.used.empty());
    for (size_t i = 0; i < result.used.size(); ++i) {
        const ByteExtent& e = result.used[i];
        EXPECT_GT(e.length, 0u);
        EXPECT_LE(e.offset + e.length, source.size());
        if (i > 0) {
            EXPECT_GT(e.offset, result.used[i - 1].offset + result.used[i - 1].length);
        }
    }

    // The boot areas, which no file system counts among its clusters: the
    // boot sector, exFAT's backup boot region, NTFS's backup boot sector
    // at the volume's end.
    EXPECT_TRUE(AllUsed(result.used, 0, 512));
    if (kind.fileSystem == "exfat") {
        EXPECT_TRUE(AllUsed(result.used, 0, 24 * 512));
    }
    if (kind.fileSystem == "ntfs") {
        EXPECT_TRUE(AllUsed(result.used, source.size() - 512, 512));
    }

    // The freed file's bytes are found where it lay, and none is listed.
    auto at = std::search(source.begin(), source.end(), std::boyer_moore_horspool_searcher(gone.begin(), gone.end()));
    ASSERT_NE(at, source.end()) << "the removed file's bytes are not in the image in one piece";
    EXPECT_FALSE(AnyUsed(result.used, static_cast<uint64_t>(at - source.begin()), gone.size()));

    // Against the file system's own count: its used space and, beyond it,
    // no more than what lies outside the space it counts (boot sectors,
    // FATs, the FAT12/16 root folder, a backup boot sector).
    const uint64_t total = UsedTotal(result.used);
    EXPECT_GE(total, space.used);
    EXPECT_LE(total, space.used + (kind.size - space.counted));
    EXPECT_LT(total, kind.size / 2);

    // Only the listed bytes copied onto a target full of other bytes: every
    // file comes back whole, zeros included, and the file system is sound.
    const std::string target = dir / "target.img";
    Bytes restored;
    const Bytes noise = RandomBytes(MiB, 5);
    while (restored.size() < source.size()) restored.insert(restored.end(), noise.begin(), noise.end());
    restored.resize(source.size());
    for (const ByteExtent& e : result.used)
        std::copy_n(source.begin() + static_cast<ptrdiff_t>(e.offset), e.length,
                    restored.begin() + static_cast<ptrdiff_t>(e.offset));
    WriteWholeFile(target, restored);
    std::vector<std::string> fsck = kind.fsck;
    fsck.push_back(target);
    RunOrFail(fsck);
    VolumeFiles copy(kind, target);
    for (const auto& [path, bytes] : files) EXPECT_TRUE(copy.Get(path) == bytes) << path << " differs";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealVolumeTest,
                         ::testing::Values("FAT12", "FAT16", "FAT32", "exFAT", "exFAT, 512-byte clusters", "NTFS",
                                           "NTFS, 512-byte clusters"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name;
                             for (char c : info.param)
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

// Each reader reads its own kind, fresh from mkfs, and says of every other
// kind (and of a volume of zeros) that it is not its own.
TEST(UsedBlocksKindTest, EachReaderReadsOnlyItsOwnKind) {
    TempDir dir;
    std::vector<std::pair<std::string, Bytes>> volumes{{"zeros", Bytes(4 * MiB, 0)}};
    for (const VolumeKind& kind : VolumeKinds()) {
        if (!HaveTool(kind.mkfs[0])) {
            ADD_FAILURE() << "needs " << kind.mkfs[0];
            continue;
        }
        MakeVolume(kind, dir / kind.name);
        volumes.emplace_back(kind.name, ReadWholeFile(dir / kind.name));
    }
    const std::vector<std::pair<std::string, decltype(&ReadFatUsedBlocks)>> readers{
        {"vfat", ReadFatUsedBlocks}, {"exfat", ReadExfatUsedBlocks}, {"ntfs", ReadNtfsUsedBlocks}};
    for (const auto& [name, bytes] : volumes)
        for (const auto& [fileSystem, reader] : readers) {
            const bool own = name != "zeros" && KindNamed(name).fileSystem == fileSystem;
            const UsedBlocks result = reader(BoundedRead(bytes), bytes.size());
            EXPECT_EQ(result.outcome, own ? UsedBlocksOutcome::Read : UsedBlocksOutcome::NotThisKind)
                << fileSystem << " reader on " << name << ": " << result.reason;
            if (!own) {
                EXPECT_TRUE(result.used.empty()) << fileSystem << " reader on " << name;
            }
        }
}

TEST(UsedBlocksKindTest, AddExtentKeepsExtentsAscendingAndMerged) {
    using E = std::vector<ByteExtent>;
    const struct {
        E before;
        ByteExtent add;
        E after;
    } cases[] = {
        {{}, {10, 5}, {{10, 5}}},
        {{{10, 5}}, {15, 5}, {{10, 10}}},                 // touching after
        {{{10, 5}}, {5, 5}, {{5, 10}}},                   // touching before
        {{{10, 5}}, {0, 4}, {{0, 4}, {10, 5}}},           // apart, before
        {{{0, 4}, {10, 5}}, {5, 2}, {{0, 4}, {5, 2}, {10, 5}}},
        {{{0, 4}, {10, 5}, {20, 1}}, {2, 20}, {{0, 22}}},  // spans several
        {{{0, 4}}, {1, 2}, {{0, 4}}},                     // inside
        {{{0, 4}}, {9, 0}, {{0, 4}}},                     // empty
    };
    for (const auto& c : cases) {
        E extents = c.before;
        AddExtent(extents, c.add.offset, c.add.length);
        EXPECT_EQ(extents, c.after) << "adding " << c.add.length << " at " << c.add.offset;
    }
}

TEST(UsedBlocksKindTest, BitmapRunsFollowBitsAcrossPiecesAndStopAtTheUnitCount) {
    using Runs = std::vector<std::pair<uint64_t, uint64_t>>;
    const struct {
        std::vector<Bytes> pieces;
        uint64_t units;
        Runs runs;
    } cases[] = {
        {{{0x00, 0x00}}, 16, {}},
        {{{0xFF, 0xFF}}, 16, {{0, 16}}},
        {{{0xFF, 0xFF}}, 11, {{0, 11}}},           // bits past the count ignored
        {{{0x0F}, {0xF0}}, 16, {{0, 4}, {12, 4}}},
        {{{0x80}, {0x01}}, 16, {{7, 2}}},          // a run across two pieces
        {{{0xFF}, {0xFF, 0x7F}}, 24, {{0, 23}}},
        {{{0xA5}}, 8, {{0, 1}, {2, 1}, {5, 1}, {7, 1}}},
    };
    for (const auto& c : cases) {
        Runs runs;
        ondisk::BitmapRuns bitmap(c.units, [&](uint64_t first, uint64_t count) { runs.emplace_back(first, count); });
        for (const Bytes& piece : c.pieces) bitmap.Feed(piece.data(), piece.size());
        bitmap.Finish();
        EXPECT_EQ(runs, c.runs) << "units " << c.units << ", first byte " << int{c.pieces[0][0]};
    }
}

}  // namespace
}  // namespace tarnwick::test
