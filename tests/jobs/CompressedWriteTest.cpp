// The write job with compressed images, made here with the real tools: every
// kind on two drives at once, an image with a header inside a compressed
// file, corrupt and truncated files, a size the container does not state,
// and a failing drive beside a healthy one sharing the decoded blocks.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/ProcessState.h"
#include "image/ByteStream.h"
#include "image/CompressedImage.h"
#include "image/ImageHeader.h"
#include "jobs/write/WriteJob.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/jobs/JobFixture.h"
#include "tests/jobs/ThreadStartFault.h"
#include "tests/support/Bytes.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;

uint64_t FileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// Compresses `raw` with a command line ("{in}" and "{out}" replaced; its
// standard output is the file when it names no {out}) and returns the file
// made. Its name need not tell the kind: the first bytes do.
std::string Compress(const std::string& raw, const std::string& out, const std::vector<std::string>& argv) {
    std::string line;
    bool named = false;
    for (const std::string& arg : argv) {
        named = named || arg == "{out}";
        line += (arg == "{in}" ? raw : arg == "{out}" ? out : arg) + " ";
    }
    RunOrFail({"sh", "-c", named ? line : line + "> " + out});
    return out;
}

struct Kind {
    const char* name;
    std::vector<std::string> command;  // writes to stdout unless it names {out}
    bool sizeStated;
    const char* logLine;  // a line the set-up logs for it
};

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"gzip", {"gzip", "-1", "-c", "{in}"}, false, "is gzip-compressed"},
        {"xz", {"xz", "-1", "-T1", "-c", "{in}"}, true, "is xz-compressed: 1 block(s), decoding with 1 thread(s)"},
        {"xz-blocks", {"xz", "-1", "-T2", "--block-size=4MiB", "-c", "{in}"}, true,
         "is xz-compressed: 10 block(s), decoding with "},
        {"zstd", {"zstd", "-1", "-q", "-c", "{in}"}, true, "is zstd-compressed"},
        {"bzip2", {"bzip2", "-1", "-c", "{in}"}, false, "is bzip2-compressed"},
        {"zip", {"zip", "-q", "-j", "{out}", "{in}"}, true, "is zip-compressed: member raw.img"},
    };
    return kinds;
}

// The same 40 MiB image, raw and in every kind, each written to two drives
// side by side: both drives byte-identical to the raw image, verified
// MATCHED against the digests taken while decoding.
TEST(CompressedWrite, EveryKindOnTwoDrivesMatchesTheRawImage) {
    TARNWICK_REQUIRE_LOOP();
    TempDir dir;
    const auto image = PatternBytes(40 * MiB, 21);
    const std::string raw = dir / "raw.img";
    WriteFileBytes(raw, image);
    std::vector<std::pair<std::string, const Kind*>> files = {{raw, nullptr}};
    for (const Kind& kind : Kinds()) files.emplace_back(Compress(raw, dir / (std::string(kind.name) + ".image"), kind.command), &kind);

    for (const auto& [path, kind] : files) {
        const char* name = kind ? kind->name : "raw";
        LogCapture log;
        Drives drives;
        drives.Add(48 * MiB);
        drives.Add(40 * MiB);
        int asked = 0;
        RunWriteJob(*drives.table, {path, true, false}, [&](const std::string&) { return ++asked, false; });
        EXPECT_EQ(asked, 0) << name;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(drives[i].status.load(), DriveStatus::Done) << name << " " << i << " " << drives[i].statusText;
            EXPECT_EQ(drives[i].imageSize, image.size()) << name;
            EXPECT_EQ(Slice(ReadAllDirect(drives.loops[i]->Path(), 40 * MiB), 0, image.size()), image) << name << i;
        }
        EXPECT_EQ(log.Count("MATCHED]"), 2) << name;  // one report per drive
        EXPECT_FALSE(log.Contains("NOT MATCHED")) << name;
        if (!kind) continue;
        EXPECT_TRUE(log.Contains(kind->logLine)) << name;
        EXPECT_EQ(log.Contains("does not state the image's size"), !kind->sizeStated) << name;
        if (std::string(name) == "xz-blocks") {
            const auto lines = log.Lines();
            const std::string& line = lines[static_cast<size_t>(log.IndexOf(kind->logLine))];
            EXPECT_GE(std::stoi(line.substr(line.find("decoding with ") + 14)), 2) << line;
        }
    }
}

// An image with a header inside a compressed file: the header is skipped,
// the drive holds the data, and the header's checksums decide.
TEST(CompressedWrite, HeaderInsideACompressedFileIsSkippedAndItsChecksumsUsed) {
    TARNWICK_REQUIRE_LOOP();
    const auto data = PatternBytes(5 * MiB + 512, 23);
    TempDir dir;
    WriteFileBytes(dir / "data.bin", data);
    auto digest = [&](const char* tool) {
        std::string hex = RunOrFail({tool, dir / "data.bin"}).substr(0, tool[0] == 'm' ? 32 : 40);
        std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
        return hex;
    };
    for (bool rightDigests : {true, false}) {
        LogCapture log;
        ImageHeader fields;
        fields.versionMajor = 1;
        fields.versionMinor = 3;
        fields.versionBuild = 1002;
        fields.dataSize = data.size();
        fields.md5Text = rightDigests ? digest("md5sum") : std::string(32, 'A');
        fields.sha1Text = digest("sha1sum");
        const ImageHeaderBytes header = EncodeImageHeader(fields);
        std::vector<unsigned char> file(header.size() + data.size());
        std::copy(header.begin(), header.end(), file.begin());
        std::copy(data.begin(), data.end(), file.begin() + static_cast<long>(header.size()));
        WriteFileBytes(dir / "headed.bin", file);
        const std::string packed = Compress(dir / "headed.bin", dir / "headed", {"zstd", "-q", "-c", "{in}"});
        Drives drives;
        drives.Add(8 * MiB);
        RunWriteJob(*drives.table, {packed, true, false});
        EXPECT_TRUE(drives[0].imageHasHeader);
        EXPECT_EQ(drives[0].imageSize, data.size());
        EXPECT_EQ(Slice(ReadAllDirect(drives.loops[0]->Path(), 8 * MiB), 0, data.size()), data);
        if (rightDigests) {
            EXPECT_EQ(drives[0].status.load(), DriveStatus::Done) << drives[0].statusText;
            EXPECT_FALSE(log.Contains("NOT MATCHED"));
        } else {
            EXPECT_EQ(drives[0].statusText, "Verify Failed");
            EXPECT_TRUE(log.Contains("   MD5 (Image): " + std::string(32, 'A') + " [NOT MATCHED]"));
        }
    }
}

// A truncated .xz and a .gz with a flipped byte: both drives of the run fail
// with a clear text, never Done, each with its first block restored; a drive
// not in the run keeps its bytes.
TEST(CompressedWrite, CorruptOrTruncatedFilesFailTheDrives) {
    TARNWICK_REQUIRE_LOOP();
    TempDir dir;
    const auto image = PatternBytes(24 * MiB, 25);
    WriteFileBytes(dir / "raw.img", image);
    const struct {
        const char* name;
        std::vector<std::string> command;
        bool truncate;  // else one byte in the middle is flipped
    } cases[] = {
        {"truncated xz", {"xz", "-1", "-T1", "-c", "{in}"}, true},
        {"flipped gzip", {"gzip", "-1", "-c", "{in}"}, false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const std::string path = Compress(dir / "raw.img", dir / "packed", c.command);
        std::string bytes = ReadTextFile(path);
        if (c.truncate)
            bytes.resize(bytes.size() * 2 / 3);
        else
            bytes[bytes.size() / 2] ^= 0x55;
        WriteFileBytes(path, {bytes.begin(), bytes.end()});
        Drives drives;
        drives.Add(32 * MiB);
        drives.Add(32 * MiB);
        drives.Add(32 * MiB, false);
        RunWriteJob(*drives.table, {path, true, false});
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(drives[i].status.load(), DriveStatus::Failed) << c.name << i;
            EXPECT_EQ(drives[i].statusText, "Image data corrupt.") << c.name << i;
            EXPECT_EQ(Slice(ReadAllDirect(drives.loops[i]->Path(), MiB), 0, MiB), Slice(image, 0, MiB)) << c.name;
        }
        EXPECT_EQ(log.Count("Error: Image data of " + path + " corrupt at offset "), 2) << c.name;
        EXPECT_EQ(FirstOtherThan(ReadAllDirect(drives.loops[2]->Path(), 32 * MiB), 0xEE), -1) << c.name;
    }
}

// gzip states no size it can be trusted with: no question is asked, progress
// goes by compressed bytes, the drive large enough gets all of it verified,
// and the drive too small fails at its end while the other goes on.
TEST(CompressedWrite, SizeNotStatedWritesWholeAndFailsTheDriveTooSmall) {
    TARNWICK_REQUIRE_LOOP();
    LogCapture log;
    TempDir dir;
    const auto image = PatternBytes(12 * MiB + 512, 27);
    WriteFileBytes(dir / "raw.img", image);
    const std::string path = Compress(dir / "raw.img", dir / "image.img", {"gzip", "-c", "{in}"});
    Drives drives;
    drives.Add(16 * MiB);
    drives.Add(8 * MiB);
    int asked = 0;
    runState = RunState::Idle;
    currentAction = ActionType::Write;
    StartWriteJob(*drives.table, {path, true, false}, [&](const std::string&) { return ++asked, true; }, {});
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(drives[0].imageSize, FileSize(path)) << "progress is measured on the compressed file";
    EXPECT_EQ(drives[0].imageBytes.load(), 0u);
    runState = RunState::Running;
    for (int i : {0, 1}) drives[i].workerThread.join();
    runState = RunState::Idle;
    currentAction = ActionType::Zero;

    EXPECT_EQ(drives[0].status.load(), DriveStatus::Done) << drives[0].statusText;
    EXPECT_EQ(drives[0].imageSize, image.size());
    EXPECT_EQ(Slice(ReadAllDirect(drives.loops[0]->Path(), 16 * MiB), 0, image.size()), image);
    EXPECT_EQ(drives[1].status.load(), DriveStatus::Failed);
    EXPECT_EQ(drives[1].statusText, "Image larger than drive.");
    EXPECT_EQ(ReadAllDirect(drives.loops[1]->Path(), 8 * MiB), Slice(image, 0, 8 * MiB));
    EXPECT_TRUE(log.Contains("Error: Image " + path + " does not fit on drive " + drives[1].displayName));
    EXPECT_EQ(log.Count("MATCHED]"), 1);  // the drive written whole, verified
    EXPECT_FALSE(log.Contains("NOT MATCHED"));
}

// The size a .zst states is the sum of its frames' content sizes, found
// from their headers alone: one frame or several, a skippable frame
// between, with or without a content checksum, a run of one byte; a frame
// that does not state its size, or a file cut short, states none.
TEST(CompressedWrite, ZstdStatesTheSumOfItsFrames) {
    if (!HaveTool("zstd")) GTEST_SKIP() << "needs zstd";
    TempDir dir;
    auto first = PatternBytes(3 * MiB + 100, 5);
    std::fill(first.begin() + MiB, first.begin() + 2 * MiB, 0);
    const auto second = PatternBytes(700 * 1024, 6);
    WriteFileBytes(dir / "first", first);
    WriteFileBytes(dir / "second", second);
    RunOrFail({"sh", "-c", "cd " + dir.Path() + " && zstd -1 -q -c first > first.zst && zstd -q --no-check -c "
               "second > second.zst && cat second | zstd -q -c > streamed.zst && head -c -10 first.zst > cut.zst"});
    WriteFileBytes(dir / "skip", {0x50, 0x2A, 0x4D, 0x18, 5, 0, 0, 0, 1, 2, 3, 4, 5});
    WriteFileBytes(dir / "skip-cut", {0x5F, 0x2A, 0x4D, 0x18, 9, 0, 0, 0, 1, 2});
    struct Case {
        const char* name;
        std::vector<const char*> parts;
        std::optional<uint64_t> stated;
    };
    const uint64_t both = first.size() + second.size();
    const Case cases[] = {
        {"one frame", {"first.zst"}, first.size()},
        {"two frames", {"first.zst", "second.zst"}, both},
        {"a skippable frame between", {"first.zst", "skip", "second.zst"}, both},
        {"a frame without its size", {"first.zst", "streamed.zst"}, std::nullopt},
        {"cut short", {"cut.zst"}, std::nullopt},
        {"a skippable frame cut short", {"first.zst", "skip-cut"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = "cd " + dir.Path() + " && cat";
        for (const char* part : c.parts) line += std::string(" ") + part;
        RunOrFail({"sh", "-c", line + " > case.zst"});
        const int fd = ::open((dir / "case.zst").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string reason;
        const auto decoder = OpenStreamDecoder(FileStream(fd), Compression::Zstd, reason);
        ASSERT_TRUE(decoder) << reason;
        EXPECT_EQ(decoder->StatedSize(), c.stated);
    }
}

// A drive failing for ever beside a healthy one, with an image longer than
// the ring: the failed drive leaves the ring and the other is written whole.
// An abort in a second run still writes the first block.
TEST(CompressedWrite, FailedDriveReleasesTheRingAndAnAbortWritesTheFirstBlock) {
    REQUIRE_FUSE();
    TempDir dir;
    const auto image = PatternBytes(56 * MiB, 29);
    WriteFileBytes(dir / "raw.img", image);
    const std::string path = Compress(dir / "raw.img", dir / "image.zst", {"zstd", "-1", "-q", "-c", "{in}"});
    {
        LogCapture log;
        FaultyFile backing(64 * MiB, {"--fail-at", std::to_string(5 * MiB)});
        ASSERT_TRUE(backing.Ready());
        LoopDevice failing(backing.Path());
        ASSERT_TRUE(failing.Ok());
        Drives drives;
        drives.Add(64 * MiB);
        DescribeDrive(drives[1], failing.Path(), 64 * MiB, 512, PartitionStyle::Mbr, 9);
        drives[1].selected = true;
        RunWriteJob(*drives.table, {path, false, false});
        EXPECT_EQ(drives[1].status.load(), DriveStatus::Failed);
        EXPECT_EQ(drives[1].statusText, "Write error.");
        EXPECT_EQ(drives[0].status.load(), DriveStatus::Done) << drives[0].statusText;
        EXPECT_EQ(Slice(ReadAllDirect(drives.loops[0]->Path(), 64 * MiB), 0, image.size()), image);
    }
    {
        // The drive holds the write past 8 MiB until the abort has been
        // asked for.
        LogCapture log;
        FaultyFile held(64 * MiB, {"--hold-from", std::to_string(8 * MiB)});
        ASSERT_TRUE(held.Ready());
        LoopDevice stick(held.Path());
        ASSERT_TRUE(stick.Ok());
        Drives drives;
        DescribeDrive(drives[0], stick.Path(), 64 * MiB, 512, PartitionStyle::Mbr, 1);
        runState = RunState::Idle;
        currentAction = ActionType::Write;
        StartWriteJob(*drives.table, {path, true, false}, {}, {});
        runState = RunState::Running;
        const bool reached = held.Held();
        runState = RunState::Aborting;
        held.Release();
        drives[0].workerThread.join();
        runState = RunState::Idle;
        currentAction = ActionType::Zero;
        ASSERT_TRUE(reached) << "the write reached the held part of the drive";
        EXPECT_EQ(drives[0].status.load(), DriveStatus::Aborted);
        EXPECT_EQ(drives[0].statusText, "User abort");
        EXPECT_EQ(ReadAllDirect(stick.Path(), MiB), Slice(image, 0, MiB));
    }
}

// Members compressed one by one with `command` (as Compress takes it) and
// laid one after the other, so that one ends `left` bytes before the decoder's first 1 MiB read
// piece does and the next one's magic straddles the piece's edge: a head
// member of random bytes, small members that fill the rest up to there,
// and a last member of 1.1 MiB after it.
class MembersAtThePieceEdge {
public:
    MembersAtThePieceEdge(std::vector<std::string> command, size_t left) : command_(std::move(command)) {
        const size_t edge = MiB - left;
        // The head leaves between about 100 bytes and a few KiB to fill.
        std::vector<unsigned char> head;
        for (size_t raw = edge - 8192;;) {
            head = Packed(RandomBytes(raw, 31));
            if (head.size() + 100 <= edge) break;
            raw -= head.size() + 1000 - edge;
        }
        // The fillers: members of 0 to 40 bytes, as many as reach the edge
        // exactly (the fewest, by their sizes).
        std::vector<std::vector<unsigned char>> sizes;
        for (size_t bytes = 0; bytes <= 40; ++bytes) sizes.push_back(Packed(PatternBytes(bytes, 33)));
        const size_t room = edge - head.size();
        std::vector<int> last(room + 1, -1);  // the filler that ends a fill of each length
        last[0] = 0;
        for (size_t length = 1; length <= room; ++length)
            for (size_t i = 0; i < sizes.size() && last[length] < 0; ++i)
                if (sizes[i].size() <= length && last[length - sizes[i].size()] >= 0) last[length] = static_cast<int>(i);
        EXPECT_GE(last[room], 0) << "no fill of " << room << " bytes";
        file_ = head;
        std::vector<std::vector<unsigned char>> fill;
        for (size_t length = room; length > 0 && last[length] >= 0; length -= sizes[static_cast<size_t>(last[length])].size())
            fill.push_back(sizes[static_cast<size_t>(last[length])]);
        for (const auto& member : fill) file_.insert(file_.end(), member.begin(), member.end());
        EXPECT_EQ(file_.size(), edge);
        lastStart_ = file_.size();
        const auto tail = Packed(PatternBytes(MiB + MiB / 10, 35));
        file_.insert(file_.end(), tail.begin(), tail.end());
    }
    const std::vector<unsigned char>& File() const { return file_; }
    // Where the last member begins: right at the edge, less `left`.
    size_t LastStart() const { return lastStart_; }

private:
    std::vector<unsigned char> Packed(const std::vector<unsigned char>& raw) {
        WriteFileBytes(dir_ / "raw", raw);
        const std::string packed = Compress(dir_ / "raw", dir_ / "packed", command_);
        const std::string bytes = ReadTextFile(packed);
        return {bytes.begin(), bytes.end()};
    }
    TempDir dir_;
    std::vector<std::string> command_;
    std::vector<unsigned char> file_;
    size_t lastStart_ = 0;
};

// A .gz of several members and a .bz2 of several streams, one ending 1 or
// 2 bytes before the decoder's first read piece does, written by
// tarnwick-cli to a loop drive: the drive holds what gzip -dc / bzip2 -dc
// give, the tail included. The same file with its last member damaged
// fails the run.
TEST(CompressedWrite, MembersThatEndJustBeforeAReadPieceEdgeAreAllWritten) {
    TARNWICK_REQUIRE_LOOP();
    TempDir dir;
    const std::vector<std::vector<std::string>> commands = {{"gzip", "-1", "-n", "-c", "{in}"},
                                                            {"bzip2", "-1", "-c", "{in}"}};
    for (const auto& command : commands) {
        const std::string& tool = command[0];
        for (size_t left : {1, 2}) {
            const std::string what = tool + ", " + std::to_string(left) + " byte(s) before the edge";
            MembersAtThePieceEdge members(command, left);
            const std::string path = dir / "members";
            WriteFileBytes(path, members.File());
            RunOrFail({"sh", "-c", tool + " -dc \"$1\" > \"$2\"", "sh", path, dir / "expected"});
            const std::string text = ReadTextFile(dir / "expected");
            const std::vector<unsigned char> expected(text.begin(), text.end());
            ASSERT_GT(expected.size(), 2 * MiB) << what;

            LoopDevice drive(4 * MiB);
            const CommandResult written =
                test::Run({"env", "TARNWICK_TEST_DRIVES=" + drive.Path(), TARNWICK_CLI, "write", "--yes", path, drive.Path()});
            EXPECT_EQ(written.exitCode, 0) << what << "\n" << written.output;
            const auto onDrive = Slice(ReadAllDirect(drive.Path(), 4 * MiB), 0, expected.size());
            EXPECT_EQ(onDrive.size(), expected.size()) << what;
            EXPECT_TRUE(onDrive == expected) << what << ": the drive differs at "
                                             << std::mismatch(onDrive.begin(), onDrive.end(), expected.begin()).first -
                                                    onDrive.begin();

            std::vector<unsigned char> damaged = members.File();
            damaged[members.LastStart() + (damaged.size() - members.LastStart()) / 2] ^= 0x55;
            WriteFileBytes(path, damaged);
            EXPECT_NE(test::Run({"sh", "-c", tool + " -dc \"$1\" > /dev/null", "sh", path}).exitCode, 0) << what;
            const CommandResult failed =
                test::Run({"env", "TARNWICK_TEST_DRIVES=" + drive.Path(), TARNWICK_CLI, "write", "--yes", path, drive.Path()});
            EXPECT_NE(failed.exitCode, 0) << what << "\n" << failed.output;
            EXPECT_NE(failed.output.find("Error: Image data of " + path + " corrupt at offset "), std::string::npos)
                << what << "\n" << failed.output;
        }
    }
}

// The run's decoder thread, and its spill thread, cannot start: the
// process goes on, both drives fail with the reason, and the spill
// thread's loss is said.
TEST(CompressedWrite, ADecoderThreadThatCannotStartFailsTheDrivesWithItsReason) {
    TARNWICK_REQUIRE_LOOP();
    TempDir dir;
    WriteFileBytes(dir / "raw.img", PatternBytes(3 * MiB, 37));
    const std::string path = Compress(dir / "raw.img", dir / "image.gz", {"gzip", "-1", "-c", "{in}"});
    LogCapture log;
    Drives drives;
    drives.Add(4 * MiB);
    drives.Add(4 * MiB);
    {
        FailedThreadStarts refused("DecodedImage");
        RunWriteJob(*drives.table, {path, true, false});
        EXPECT_EQ(refused.Refused(), 2);
    }
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(drives[i].status.load(), DriveStatus::Failed) << i;
        EXPECT_EQ(drives[i].statusText, "Could not create decoder thread.") << i;
    }
    EXPECT_EQ(log.Count("Error: Could not create the decoder thread (Resource temporarily unavailable). Drive "), 2);
    EXPECT_TRUE(log.Contains("Could not create the spill thread: the slowest drive sets the pace."));
}

}  // namespace
}  // namespace tarnwick::test
