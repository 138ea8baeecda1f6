// Image files made to mislead the write job, each on real loop drives: a
// damaged zip, images that hold no data, images smaller than a sector, xz
// streams whose check cannot be verified, and corrupt streams whose failing
// offset must be told as the decoder reached it. What may not be written
// leaves every drive byte-identical to what it held before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "common/ProcessState.h"
#include "jobs/create/ImageHeader.h"
#include "jobs/write/WriteJob.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t DriveSize = 4 * MiB;

using Bytes = std::vector<unsigned char>;

Bytes FileBytes(const std::string& path) {
    const std::string text = ReadTextFile(path);
    return {text.begin(), text.end()};
}

// Runs a tool whose standard output becomes the file `out`.
std::string ToolOutput(const std::vector<std::string>& argv, const std::string& out) {
    std::string line;
    for (const std::string& arg : argv) line += "'" + arg + "' ";
    RunOrFail({"sh", "-c", line + "> '" + out + "'"});
    return out;
}

// The file cut to its first `keep` bytes.
std::string Cut(const std::string& path, size_t keep) {
    EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(keep)), 0) << path;
    return path;
}

uint32_t Crc32(const unsigned char* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void PutLittle32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// An xz file of `data` written with check `from`, its stream flags then set
// to check type `to` (of the same check size, so that the blocks and the
// index stay as they are) with the header's and footer's CRCs made right.
std::string XzWithCheck(TempDir& dir, const std::string& name, const Bytes& data, const char* from, int to) {
    WriteFileBytes(dir / (name + ".raw"), data);
    const std::string path = ToolOutput({"xz", "-T1", "--check=" + std::string(from), "-c", dir / (name + ".raw")},
                                        dir / name);
    Bytes file = FileBytes(path);
    if (to >= 0) {
        file[7] = static_cast<unsigned char>(to);              // stream header flags
        PutLittle32(&file[8], Crc32(&file[6], 2));
        const size_t footer = file.size() - 12;
        file[footer + 9] = static_cast<unsigned char>(to);     // stream footer flags
        PutLittle32(&file[footer], Crc32(&file[footer + 4], 6));
        WriteFileBytes(path, file);
    }
    return path;
}

// A drive whose every byte differs from its neighbours, read back as it is.
struct Stick {
    Drives drives;
    Bytes before;
    Stick() {
        drives.Add(DriveSize);
        WriteBytes(drives.loops[0]->Path(), 0, PatternBytes(DriveSize, 77));
        before = ReadAllDirect(drives.loops[0]->Path(), DriveSize);
    }
    DriveRecord& Record() { return drives[0]; }
    Bytes Now() const { return ReadAllDirect(drives.loops[0]->Path(), DriveSize); }
};

// Images that hold nothing to write, or whose container is damaged before
// its directory: the set-up refuses them with a line of its own, no worker
// starts, and the drive keeps every byte.
TEST(HostileImage, RefusedBeforeAnythingIsWritten) {
    TARNWICK_REQUIRE_LOOP();
    TempDir dir;
    const Bytes image = PatternBytes(4096, 3);
    WriteFileBytes(dir / "image.img", image);
    WriteFileBytes(dir / "empty.img", {});
    const std::string zipped = dir / "one.zip";
    RunOrFail({"zip", "-q", "-j", zipped, dir / "image.img"});
    const size_t zipSize = FileBytes(zipped).size();
    ImageHeader fields;
    fields.versionMajor = 1;
    const ImageHeaderBytes header = EncodeImageHeader(fields);
    WriteFileBytes(dir / "header.only", {header.begin(), header.end()});

    auto copyOf = [&](const std::string& from, const std::string& to) {
        RunOrFail({"cp", from, to});
        return to;
    };
    auto noData = [](const std::string& path) { return "Image file " + path + " holds no data."; };
    auto damagedZip = [](const std::string& path) {
        return "Error: Image data corrupt. " + path + " begins as a zip archive, but its directory cannot be read (";
    };
    RunOrFail({"mkdir", dir / "folder"});
    const struct {
        const char* name;
        std::function<std::string()> make;
        std::function<std::string(const std::string&)> line;
    } cases[] = {
        {"zip cut by one byte", [&] { return Cut(copyOf(zipped, dir / "cut1.zip"), zipSize - 1); }, damagedZip},
        {"zip cut at 70 %", [&] { return Cut(copyOf(zipped, dir / "cut70.zip"), zipSize * 7 / 10); }, damagedZip},
        {"empty file", [&] { return dir / "empty.img"; }, noData},
        {"header and no data", [&] { return dir / "header.only"; }, noData},
        {"empty gzip", [&] { return ToolOutput({"gzip", "-c", dir / "empty.img"}, dir / "empty.gz"); }, noData},
        {"empty xz", [&] { return ToolOutput({"xz", "-c", dir / "empty.img"}, dir / "empty.xz"); }, noData},
        {"empty zstd", [&] { return ToolOutput({"zstd", "-q", "-c", dir / "empty.img"}, dir / "empty.zst"); }, noData},
        {"empty bzip2", [&] { return ToolOutput({"bzip2", "-c", dir / "empty.img"}, dir / "empty.bz2"); }, noData},
        // A header alone inside a stream whose size only its end tells.
        {"gzip of a header alone", [&] { return ToolOutput({"gzip", "-c", dir / "header.only"}, dir / "header.gz"); },
         noData},
        {"zip of one empty file",
         [&] {
             RunOrFail({"zip", "-q", "-j", dir / "empty.zip", dir / "empty.img"});
             return dir / "empty.zip";
         },
         noData},
        {"zip of a folder alone",
         [&] {
             RunOrFail({"sh", "-c", "cd '" + dir.Path() + "' && zip -q -r folder.zip folder"});
             return dir / "folder.zip";
         },
         noData},
    };
    for (const auto& c : cases) {
        const std::string path = c.make();
        LogCapture log;
        Stick stick;
        EXPECT_EQ(RunWriteJob(*stick.drives.table, {path, true, false}), RunState::StartFailed) << c.name;
        EXPECT_TRUE(log.Contains(c.line(path))) << c.name;
        EXPECT_FALSE(log.Contains("Writing image")) << c.name;
        EXPECT_EQ(stick.Record().status.load(), DriveStatus::Waiting) << c.name;
        EXPECT_TRUE(stick.Now() == stick.before) << c.name << ": the drive was written";
    }
}

// Images that are small or carry no check the decoder can verify: written
// whole and verified, the drive's first MiB zeros past the image, its bytes
// after that MiB untouched. An xz stream without a verifiable check is
// written with one warning.
TEST(HostileImage, SmallAndUncheckedImagesAreWrittenAndVerified) {
    TARNWICK_REQUIRE_LOOP();
    TempDir dir;
    const Bytes small = PatternBytes(100, 5);
    WriteFileBytes(dir / "small.img", small);
    const Bytes data = PatternBytes(64 * 1024 + 3, 9);
    WriteFileBytes(dir / "other.img", data);
    // A header over 100 bytes, its checksums those of the data.
    auto digest = [&](const char* tool) {
        std::string hex = RunOrFail({tool, dir / "small.img"}).substr(0, tool[0] == 'm' ? 32 : 40);
        std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
        return hex;
    };
    ImageHeader fields;
    fields.versionMajor = 1;
    fields.dataSize = small.size();
    fields.md5Text = digest("md5sum");
    fields.sha1Text = digest("sha1sum");
    const ImageHeaderBytes header = EncodeImageHeader(fields);
    Bytes headed(header.size() + small.size());
    std::copy(header.begin(), header.end(), headed.begin());
    std::copy(small.begin(), small.end(), headed.begin() + static_cast<long>(header.size()));
    WriteFileBytes(dir / "headed.img", headed);

    const std::string unchecked = "carries no check Tarnwick can verify";
    const struct {
        const char* name;
        std::function<std::string()> make;
        Bytes written;  // what the drive must begin with
        bool warned;
    } cases[] = {
        {"raw image of 100 bytes", [&] { return dir / "small.img"; }, small, false},
        {"header and 100 bytes", [&] { return dir / "headed.img"; }, small, false},
        {"the same 100 bytes gzipped", [&] { return ToolOutput({"gzip", "-c", dir / "small.img"}, dir / "small.gz"); },
         small, false},
        {"xz, check crc64", [&] { return XzWithCheck(dir, "crc64.xz", data, "crc64", -1); }, data, false},
        {"xz, reserved check 0x02", [&] { return XzWithCheck(dir, "c02.xz", data, "crc32", 0x02); }, data, true},
        {"xz, reserved check 0x0B", [&] { return XzWithCheck(dir, "c0b.xz", data, "sha256", 0x0B); }, data, true},
        {"xz, check none", [&] { return XzWithCheck(dir, "none.xz", data, "none", -1); }, data, true},
        {"zip of two files, as it stands",
         [&] {
             RunOrFail({"zip", "-q", "-j", dir / "two.zip", dir / "small.img", dir / "other.img"});
             return dir / "two.zip";
         },
         {}, false},
    };
    for (const auto& c : cases) {
        const std::string path = c.make();
        const Bytes written = c.written.empty() ? FileBytes(path) : c.written;
        LogCapture log;
        Stick stick;
        EXPECT_EQ(RunWriteJob(*stick.drives.table, {path, true, false}), RunState::Idle) << c.name;
        EXPECT_EQ(stick.Record().status.load(), DriveStatus::Done) << c.name << ": " << stick.Record().statusText;
        EXPECT_TRUE(log.Contains("MATCHED]")) << c.name;
        EXPECT_FALSE(log.Contains("NOT MATCHED")) << c.name;
        EXPECT_EQ(log.Count(unchecked), c.warned ? 1 : 0) << c.name;
        Bytes expected = stick.before;
        std::fill(expected.begin(), expected.begin() + MiB, 0);
        std::copy(written.begin(), written.end(), expected.begin());
        EXPECT_TRUE(stick.Now() == expected) << c.name << ": the drive is not the image, zeros, then its own bytes";
    }
}

// A whole member, frame or stream of 1 MiB + 777 bytes, then a second one
// that begins right and is damaged: the drive fails, and the offset told is
// where the decoder stopped, not the start of the block it was decoding.
TEST(HostileImage, CorruptStreamTellsTheOffsetTheDecoderReached) {
    TARNWICK_REQUIRE_LOOP();
    TempDir dir;
    constexpr size_t Good = MiB + 777;
    WriteFileBytes(dir / "good.img", PatternBytes(Good, 11));
    const struct {
        const char* name;
        std::vector<std::string> command;
        Bytes damaged;  // the start of a second member with bad data behind it
    } cases[] = {
        {"gzip", {"gzip", "-1", "-c"}, {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 3, 0x07, 0xff, 0xff, 0xff}},
        {"xz", {"xz", "-1", "-T1", "-c"}, {0xfd, '7', 'z', 'X', 'Z', 0, 0, 1, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0}},
        {"zstd", {"zstd", "-1", "-q", "-c"}, {0x28, 0xb5, 0x2f, 0xfd, 0x08, 0xff, 0xff, 0xff}},
        {"bzip2", {"bzip2", "-1", "-c"}, {'B', 'Z', 'h', '9', 0x31, 0x41, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = c.command;
        argv.push_back(dir / "good.img");
        const std::string path = ToolOutput(argv, dir / (std::string(c.name) + ".image"));
        Bytes file = FileBytes(path);
        file.insert(file.end(), c.damaged.begin(), c.damaged.end());
        WriteFileBytes(path, file);
        LogCapture log;
        Stick stick;
        RunWriteJob(*stick.drives.table, {path, true, false});
        EXPECT_EQ(stick.Record().status.load(), DriveStatus::Failed) << c.name;
        EXPECT_EQ(stick.Record().statusText, "Image data corrupt.") << c.name;
        EXPECT_TRUE(log.Contains("Error: Image data of " + path + " corrupt at offset " + std::to_string(Good) + " ("))
            << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::test
