// The verification of a written drive, byte for byte against the image: a
// good write's log stays line for line as it was before the comparison
// (the lines below were taken from the build that hashed both sides), a
// drive that reads back one byte changed is NOT MATCHED naming the offset,
// a header whose digest is wrong still fails, and a block map's range
// whose checksum is wrong, or whose bytes differ on the drive, fails naming
// the range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <unistd.h>

#include "common/ProcessState.h"
#include "image/BlockMap.h"
#include "image/ImageHeader.h"
#include "jobs/write/WriteJob.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

// Builds small disk images in a temporary folder, runs the write job with them on loop devices,
// and compares the captured log and the drive records with expected text. The helpers make an
// image (plain, headed, compressed, with a map beside it), and the log helpers run one case and
// take out what changes from run to run, so that tables keyed by case name can hold whole logs.
// Whole-image digests come from md5sum and sha1sum, map range checksums from RangeDigest. The
// process-wide debugMode changes which lines are logged, so each run sets it before the job
// starts.
constexpr uint64_t MiB = 1 << 20;

// Every occurrence is replaced from left to right, and the search goes on behind the inserted
// text. A replacement that itself contains `from` is therefore not replaced again, which would
// never end.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    // An empty string is found at every position, so without this return the loop would go on
    // inserting text. A drive with an empty display name thus leaves the line as it is.
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The log of a run with its temporary names put as {dir}, {drive}.
std::vector<std::string> Normalized(const LogCapture& log, const std::string& dir, const std::string& drive) {
    std::vector<std::string> lines;
    // Each line is taken by value, since it is changed here while the captured log has to stay as
    // it was logged.
    for (std::string line : log.Lines()) {
        // The folder is replaced before the drive, so the drive's name is looked for in text that
        // already holds {dir}. The expected logs depend on both placeholders being spelled exactly
        // like this.
        line = Replaced(line, dir, "{dir}");
        line = Replaced(line, drive, "{drive}");
        lines.push_back(line);
    }
    return lines;
}

// md5sum or sha1sum of a file, upper case as the report writes digests.
std::string ToolDigest(const char* tool, const std::string& path) {
    // The digest comes from a separate program, so a mistake in the job's own hashing cannot
    // appear on both sides of a comparison.
    std::string out = RunOrFail({tool, path});
    // The tools print the digest, blanks and then the path, so what stands before the first blank
    // is the digest. Without a blank the whole output would be taken.
    std::string hex = out.substr(0, out.find(' '));
    // The lambda takes an unsigned char because std::toupper is undefined for negative values,
    // which a plain char can hold.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
    return hex;
}

// An image with a header over `data`: version 1.3 with its digests (the
// SHA-1 one made wrong where asked), or 1.1 with the byte sum alone.
std::vector<unsigned char> WithHeader(const std::vector<unsigned char>& data, const std::string& scratch,
                                      uint32_t minor, bool wrongSha1 = false) {
    // `scratch` is overwritten with the bare data so that the digest tools have a file to read.
    // The digests therefore cover the data and not the header in front of it.
    WriteFileBytes(scratch, data);
    ImageHeader fields;
    fields.versionMajor = 1;
    fields.versionMinor = minor;
    fields.versionBuild = 1002;
    fields.dataSize = data.size();
    // For the usual 3 MiB + 512 bytes of pattern this sum is 402325030, the number that the "byte
    // sum" case expects in its log.
    for (unsigned char c : data) fields.byteSum += c;
    // Minor version 1 leaves both digest texts unset, which is what sends the verification to the
    // old byte sum. `wrongSha1` has no effect on such a header.
    if (minor != 1) {
        fields.md5Text = ToolDigest("md5sum", scratch);
        fields.sha1Text = ToolDigest("sha1sum", scratch);
        // One digit is swapped for another that is sure to differ: an A becomes B, anything else
        // becomes A. The text keeps its length and stays upper case hex, so only the comparison of
        // the digest can fail, not its form. The MD5 stays right.
        if (wrongSha1) fields.sha1Text[5] = fields.sha1Text[5] == 'A' ? 'B' : 'A';
    }
    // The encoded header goes in front of the data and takes 512 bytes: the debug logs show
    // 3146752 bytes for the file and 3146240 for the image without it.
    const ImageHeaderBytes header = EncodeImageHeader(fields);
    std::vector<unsigned char> image(header.begin(), header.end());
    image.insert(image.end(), data.begin(), data.end());
    return image;
}

// A map of `image` (4 KiB blocks) with the given ranges, each with its
// sha256 of the image's bytes, but for range `wrong` whose checksum is made
// wrong (the map's own checksum still right).
std::string MapOf(const std::vector<unsigned char>& image, const std::vector<std::pair<uint64_t, uint64_t>>& blocks,
                  size_t wrong = SIZE_MAX) {
    std::vector<BlockRange> ranges;
    // Block numbers count from 0 and `last` is included. A range has to start inside the image, or
    // the length computed below would wrap around.
    for (const auto& [first, last] : blocks) {
        RangeDigest digest("sha256");
        const uint64_t from = first * 4096;
        // The last block may be cut short by the end of the image. For blocks 700-768 of 3146240
        // bytes, (768 + 1) * 4096 is 3149824, so the range ends at 3146240 and its last block
        // gives only 512 bytes.
        const uint64_t to = std::min<uint64_t>((last + 1) * 4096, image.size());
        digest.Update(image.data() + from, to - from);
        ranges.push_back({first, last, digest.Final()});
        // `wrong` is an index into the ranges, and the default SIZE_MAX matches none of them. The
        // digit is changed after hashing but before the map's text is made, so the map stays well
        // formed and only this range's checksum disagrees with the data.
        if (ranges.size() - 1 == wrong) ranges.back().checksum[7] = ranges.back().checksum[7] == 'a' ? 'b' : 'a';
    }
    return BlockMapText(image.size(), 4096, ranges);
}

// The kind decides which check the report shows: digests for Raw and Header, the deprecated sum
// for ByteSum, and checked ranges for Map.
enum class Kind { Raw, Header, ByteSum, Map };

// `name` is also the key into LogBefore, so it has to be spelled there exactly as it is here.
struct GoodCase {
    const char* name;
    Kind kind;
    bool debug;
};

// Runs one case on a fresh loop drive and returns its log with the names normalized but the times
// still in it; the caller strips those. The folder is declared first and so is removed last, after
// the drives are gone.
std::vector<std::string> GoodWriteLog(const GoodCase& c) {
    TempDir dir;
    LogCapture log;
    // This has to be set before the job runs. It is not put back afterwards, so a later test must
    // set its own value and not count on the default.
    debugMode = c.debug ? 1 : 0;
    // The 512 bytes past 3 MiB give the image a partial last 4 KiB block (number 768), so the end
    // of the image is tested off a block boundary. Changing the size or the second argument
    // changes the digests in the expected logs.
    const auto data = PatternBytes(3 * MiB + 512, 11);
    std::string path = dir / "good.img";
    if (c.kind == Kind::Header || c.kind == Kind::ByteSum)
        WriteFileBytes(path, WithHeader(data, dir / "scratch", c.kind == Kind::Header ? 3 : 1));
    else
        WriteFileBytes(path, data);
    // The map lies beside the image under the image's full name with .bmap added, and the job is
    // not told of it: the log line "Using block map" shows that it was picked up from there.
    if (c.kind == Kind::Map) {
        const std::string text = MapOf(data, {{0, 1}, {200, 300}, {700, 768}});
        WriteFileBytes(path + ".bmap", std::vector<unsigned char>(text.begin(), text.end()));
    }
    Drives drives;
    drives.Add(8 * MiB);
    RunWriteJob(*drives.table, {path, true, false});
    // EXPECT is used because ASSERT needs a function that returns void. After a failed write the
    // log is still returned, and the comparison then shows where it went another way.
    EXPECT_EQ(drives[0].status.load(), DriveStatus::Done) << c.name << " " << drives[0].statusText;
    return Normalized(log, dir.Path(), drives[0].displayName);
}

// The whole log of a good write of each kind, as the build before the
// byte-for-byte comparison logged it (its times left out).
const std::map<std::string, std::vector<std::string>> LogBefore = {
    {"raw",
     {
         "Created 1 Write Threads. Imaging Starting Soon...",
         "Write image called on {drive} (Disk 1)",
         "Writing image {dir}/good.img to {drive} (Disk 1)",
         "Verifying image on Drive {drive} (Disk 1).",
         "Computed checksums on Drive {drive} (Disk 1):\n"
         "   MD5 (Drive): A72517CE6EF7DAFD824E362231C24393\n"
         "   MD5 (Image): A72517CE6EF7DAFD824E362231C24393 [MATCHED]\n"
         "\n"
         "   SHA1 (Drive): DBA4BBBF8C425FAB7851F76C39012788C359F3BE\n"
         "   SHA1 (Image): DBA4BBBF8C425FAB7851F76C39012788C359F3BE [MATCHED]",
     }},
    {"raw, debug",
     {
         "Successfully opened image file {dir}/good.img (3146240 bytes) for read access.",
         "Checking for Tarnwick image header...",
         "   Image file was not created with Tarnwick.",
         "Created 1 Write Threads. Imaging Starting Soon...",
         "Write image called on {drive} (Disk 1)",
         "Writing image {dir}/good.img to {drive} (Disk 1)",
         "Copying first block from image to {drive} (Disk 1)",
         "Verifying image on Drive {drive} (Disk 1).",
         "Computed checksums on Drive {drive} (Disk 1):\n"
         "   MD5 (Drive): A72517CE6EF7DAFD824E362231C24393\n"
         "   MD5 (Image): A72517CE6EF7DAFD824E362231C24393 [MATCHED]\n"
         "\n"
         "   SHA1 (Drive): DBA4BBBF8C425FAB7851F76C39012788C359F3BE\n"
         "   SHA1 (Image): DBA4BBBF8C425FAB7851F76C39012788C359F3BE [MATCHED]",
     }},
    {"header",
     {
         "Created 1 Write Threads. Imaging Starting Soon...",
         "Write image called on {drive} (Disk 1)",
         "Writing image {dir}/good.img to {drive} (Disk 1)",
         "Verifying image on Drive {drive} (Disk 1).",
         "Computed checksums on Drive {drive} (Disk 1):\n"
         "   MD5 (Drive): A72517CE6EF7DAFD824E362231C24393\n"
         "   MD5 (Image): A72517CE6EF7DAFD824E362231C24393 [MATCHED]\n"
         "\n"
         "   SHA1 (Drive): DBA4BBBF8C425FAB7851F76C39012788C359F3BE\n"
         "   SHA1 (Image): DBA4BBBF8C425FAB7851F76C39012788C359F3BE [MATCHED]",
     }},
    {"header, debug",
     {
         "Successfully opened image file {dir}/good.img (3146752 bytes) for read access.",
         "Checking for Tarnwick image header...",
         "   Tarnwick image. Actual image size (w/o header) is 3146240 bytes.",
         "Created 1 Write Threads. Imaging Starting Soon...",
         "Write image called on {drive} (Disk 1)",
         "Writing image {dir}/good.img to {drive} (Disk 1)",
         "Copying first block from image to {drive} (Disk 1)",
         "Verifying image on Drive {drive} (Disk 1).",
         "Computed checksums on Drive {drive} (Disk 1):\n"
         "   MD5 (Drive): A72517CE6EF7DAFD824E362231C24393\n"
         "   MD5 (Image): A72517CE6EF7DAFD824E362231C24393 [MATCHED]\n"
         "   MD5 (Actual Image): A72517CE6EF7DAFD824E362231C24393 [MATCHED]\n"
         "\n"
         "   SHA1 (Drive): DBA4BBBF8C425FAB7851F76C39012788C359F3BE\n"
         "   SHA1 (Image): DBA4BBBF8C425FAB7851F76C39012788C359F3BE [MATCHED]\n"
         "   SHA1 (Actual Image): DBA4BBBF8C425FAB7851F76C39012788C359F3BE [MATCHED]",
     }},
    {"byte sum",
     {
         "Created 1 Write Threads. Imaging Starting Soon...",
         "Write image called on {drive} (Disk 1)",
         "Writing image {dir}/good.img to {drive} (Disk 1)",
         "Verifying image on Drive {drive} (Disk 1).",
         "Image {dir}/good.img was created by a previous version of Tarnwick before MD5 & SHA1 checksum methods were added. Verification will use old (deprecated) checksum check on Drive {drive} (Disk 1).",
         "Computed checksums on Drive {drive} (Disk 1):\n"
         "   MD5 (Drive): A72517CE6EF7DAFD824E362231C24393\n"
         "   SHA1 (Drive): DBA4BBBF8C425FAB7851F76C39012788C359F3BE\n"
         "   Deprecated Checksum Value: Drive - 402325030, Image - 402325030 [MATCHED]",
     }},
    {"map",
     {
         "Using block map {dir}/good.img.bmap: 172 of 769 blocks mapped.",
         "Created 1 Write Threads. Imaging Starting Soon...",
         "Write image called on {drive} (Disk 1)",
         "Writing image {dir}/good.img to {drive} (Disk 1)",
         "Verifying image on Drive {drive} (Disk 1).",
         "Block map check of Drive {drive} (Disk 1) against {dir}/good.img.bmap: 3 of 3 ranges checked (blocks 0-1, 200-300, 700-768), 700928 bytes read. [MATCHED]",
     }},
};

// Cuts a line behind the first "s - ", the end of the time in front of the message: "1.25s -
// Created" has the mark at 4 and gives "Created". A line without the mark comes back unchanged,
// but one that had no time and held the mark in its own text would lose its beginning.
std::string WithoutTime(const std::string& line) {
    const size_t at = line.find("s - ");
    return at == std::string::npos ? line : line.substr(at + 4);
}

TEST(VerifyCompare, GoodWritesLogAsBefore) {
    TARNWICK_REQUIRE_LOOP();
    const GoodCase cases[] = {
        {"raw", Kind::Raw, false},          {"raw, debug", Kind::Raw, true},
        {"header", Kind::Header, false},    {"header, debug", Kind::Header, true},
        {"byte sum", Kind::ByteSum, false}, {"map", Kind::Map, false},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = GoodWriteLog(c);
        for (std::string& line : lines) line = WithoutTime(line);
        // Whole logs are compared, so an added, dropped or reordered line fails as well as a
        // changed one. A case name that is not in the table makes at() throw.
        EXPECT_EQ(lines, LogBefore.at(c.name));
    }
}

// These ranges are 2, 101 and 69 blocks, together the 172 of 769 that the logs state. The last
// block holds 512 bytes, so the bytes read are 8192 + 413696 + 279040 = 700928. Changing a range
// means changing those texts, and the offset at which the faulty drive lies has to stay inside the
// second one.
const std::vector<std::pair<uint64_t, uint64_t>> MapRanges = {{0, 1}, {200, 300}, {700, 768}};

// `data` (behind a header where asked) compressed by `tool` (gzip, zstd)
// into DIR/BASE.gz or .zst, with a map of the data as DIR/BASE.bmap where
// asked; the file made.
std::string CompressedImage(const TempDir& dir, const std::vector<unsigned char>& data, const std::string& tool,
                            bool header, bool map, const std::string& base, bool wrongSha1 = false,
                            size_t wrongRange = SIZE_MAX) {
    const std::string plain = dir / "plain.img";
    // `wrongSha1` counts only with a header and `wrongRange` only with a map, so a caller may pass
    // both and get just the fault that suits its image.
    WriteFileBytes(plain, header ? WithHeader(data, dir / "scratch", 3, wrongSha1) : data);
    // Any tool other than gzip gets the .zst ending.
    const std::string path = dir / (base + (tool == "gzip" ? ".gz" : ".zst"));
    // The shell is there for the redirection, and the paths are not quoted, so the temporary
    // folder's name must hold no blanks. The tool is given a file and not a pipe: this lets zstd
    // record the size, which the debug log shows as 3146240 bytes. The debug logs also state the
    // compressed sizes, which change with the level and, for gzip, with the name plain.img that it
    // stores.
    RunOrFail({"sh", "-c", tool + " -1 -q -c " + plain + " > " + path});
    ::unlink(plain.c_str());
    if (map) {
        // The map is made from the data alone, even when a header is in front of it: its blocks
        // are counted as they lie on the drive, where the header is not written.
        const std::string text = MapOf(data, MapRanges, wrongRange);
        // The map's name leaves out .gz or .zst, so image.img.zst goes with image.img.bmap, the
        // same map name as for an uncompressed image.img.
        WriteFileBytes(dir / (base + ".bmap"), std::vector<unsigned char>(text.begin(), text.end()));
    }
    return path;
}

// Digest of bytes held in memory, by way of a file, since the tools read files. Each call
// overwrites the same digest-input in `dir`.
std::string HexOfFile(const char* tool, const std::string& dir, const std::vector<unsigned char>& bytes) {
    WriteFileBytes(dir + "/digest-input", bytes);
    return ToolDigest(tool, dir + "/digest-input");
}

// The drive reads back one byte inverted (a FUSE file behind the loop
// device lies on read; the file holds the right byte): the drive is NOT
// MATCHED, the offset named before the report, and the report shows the
// drive's own digests beside the image's.
TEST(VerifyCompare, DriveThatReadsBackOneByteInvertedIsNotMatchedAtItsOffset) {
    REQUIRE_FUSE();
    struct Case {
        const char* name;
        Kind kind;
        bool debug;
        const char* tool;  // the image compressed by it; null: the file as it stands
    };
    const Case cases[] = {
        {"raw", Kind::Raw, false, nullptr},
        {"header, debug", Kind::Header, true, nullptr},
        {"map", Kind::Map, false, nullptr},
        // Decoded for the run: compared with the decoded image's blocks.
        {"zst", Kind::Raw, false, "zstd"},
        {"gz, header", Kind::Header, false, "gzip"},
        {"gz, header, debug", Kind::Header, true, "gzip"},
        {"zst, map", Kind::Map, false, "zstd"},
    };
    const auto data = PatternBytes(3 * MiB + 512, 11);
    // This is byte 1060921, the 58th byte of block 259, which lies in the mapped blocks 200-300. A
    // lie in an unmapped block would not be covered by the map's checksums.
    const uint64_t lie = MiB + 12345;  // past the first block, inside the map's second range
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogCapture log;
        debugMode = c.debug ? 1 : 0;
        std::string path = dir / "image.img";
        if (c.tool) {
            path = CompressedImage(dir, data, c.tool, c.kind == Kind::Header, c.kind == Kind::Map, "image.img");
        } else {
            WriteFileBytes(path, c.kind == Kind::Header ? WithHeader(data, dir / "scratch", 3) : data);
            if (c.kind == Kind::Map) {
                const std::string text = MapOf(data, MapRanges);
                WriteFileBytes(path + ".bmap", std::vector<unsigned char>(text.begin(), text.end()));
            }
        }
        // The backing file is 8 MiB, larger than the image, and gets the offset as decimal text.
        // It is declared before the loop device, so the device is torn down first and never
        // outlives the file beneath it.
        FaultyFile backing(8 * MiB, {"--lie-on-read-at", std::to_string(lie)});
        ASSERT_TRUE(backing.Ready());
        LoopDevice loop(backing.Path());
        ASSERT_TRUE(loop.Ok());
        // The table is filled by hand because the drive has to be this loop device over the faulty
        // file, whereas Drives::Add is given only a size.
        auto table = NewTable();
        DescribeDrive(table->records[0], loop.Path(), 8 * MiB, 512, PartitionStyle::Mbr, 1);
        RunWriteJob(*table, {path, true, false});
        DriveRecord& drive = table->records[0];
        EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
        EXPECT_EQ(drive.statusText, "Verify Failed");

        char offsetLine[128];
        // The offset appears in decimal and as at least eight hex digits: 1060921 (0x00103039). It
        // counts from the start of the drive, so it is the same for a headed image, where the byte
        // lies 512 further on in the file.
        std::snprintf(offsetLine, sizeof offsetLine, "Error: Contents at offset %llu (0x%08llx) are different.",
                      static_cast<unsigned long long>(lie), static_cast<unsigned long long>(lie));
        EXPECT_EQ(log.Count(offsetLine), 1);
        EXPECT_EQ(log.Count("no longer kept whole"), 0);
        std::vector<unsigned char> seen = data;
        // `seen` is what the drive appears to hold: the data without a header, with this one byte
        // inverted. The digests expected for the drive's side are taken from it.
        seen[lie] ^= 0xFF;
        std::vector<std::string> lines = Normalized(log, dir.Path(), drive.displayName);
        for (std::string& line : lines) line = WithoutTime(line);
        // std::find compares whole lines, which works only because the times were cut off just
        // above.
        const auto at = std::find(lines.begin(), lines.end(), offsetLine);
        ASSERT_NE(at, lines.end());
        // The report must be the very next line after the offset. Both assertions have to hold
        // before at + 1 is read; a failed one ends the whole test, so the cases after it do not
        // run.
        ASSERT_NE(at + 1, lines.end());
        const std::string& report = *(at + 1);
        if (c.kind == Kind::Map) {
            RangeDigest digest("sha256");
            // Blocks 200 to 300 inclusive are 101 blocks, 413696 bytes from offset 819200 on, so
            // the last byte is 1232895 as the report says. The range ends well before the image
            // does and needs no clamping.
            digest.Update(seen.data() + 200 * 4096, 101 * 4096);
            const std::string held = digest.Final();
            RangeDigest right("sha256");
            right.Update(data.data() + 200 * 4096, 101 * 4096);
            // The check stops at the first range that differs, so the count is 2 of 3 and blocks
            // 700-768 are not listed.
            EXPECT_EQ(report, "Block map check of Drive {drive} (Disk 1) against {dir}/image.img.bmap: 2 of 3 ranges "
                              "checked (blocks 0-1, 200-300).\n   First range that differs: blocks 200-300 (bytes 819200 "
                              "to 1232895)\n   SHA256 (Drive): " + held + "\n   SHA256 (Map): " + right.Final() +
                                  " [NOT MATCHED]");
            // A map run reports ranges in place of whole-image digests, so the checks below do not
            // apply to it.
            continue;
        }
        const std::string md5 = HexOfFile("md5sum", dir.Path(), data), sha1 = HexOfFile("sha1sum", dir.Path(), data);
        const std::string driveMd5 = HexOfFile("md5sum", dir.Path(), seen);
        const std::string driveSha1 = HexOfFile("sha1sum", dir.Path(), seen);
        // The "Actual Image" lines belong to headed images in debug mode. Testing `debug` alone is
        // enough here because both debug cases have a header; a raw debug case would need the kind
        // tested too.
        const std::string md5Extra = c.debug ? "   MD5 (Actual Image): " + md5 + " [NOT MATCHED]\n" : "";
        // This line starts with its line break while the MD5 one ends with it, because SHA-1
        // closes the report and no break follows the last line.
        const std::string sha1Extra = c.debug ? "\n   SHA1 (Actual Image): " + sha1 + " [NOT MATCHED]" : "";
        EXPECT_EQ(report, "Computed checksums on Drive {drive} (Disk 1):\n   MD5 (Drive): " + driveMd5 +
                              "\n   MD5 (Image): " + md5 + " [NOT MATCHED]\n" + md5Extra + "\n   SHA1 (Drive): " +
                              driveSha1 + "\n   SHA1 (Image): " + sha1 + " [NOT MATCHED]" + sha1Extra);
        // What the record keeps of the verification is the drive's side.
        EXPECT_EQ(drive.verifiedMd5, driveMd5);
    }
}

// An image that fails its own checks fails every drive of the run, each
// from the one pass over the image: a header with one wrong digest, a map
// with one wrong range checksum.
TEST(VerifyCompare, ImageThatFailsItsOwnCheckFailsEveryDrive) {
    TARNWICK_REQUIRE_LOOP();
    const auto data = PatternBytes(3 * MiB + 512, 11);
    // The empty tool stands for the uncompressed file, so both faults are tried with an image read
    // directly and with one decoded for the run.
    for (const char* tool : {"", "zstd"})
    for (const Kind kind : {Kind::Header, Kind::Map}) {
        SCOPED_TRACE(std::string(kind == Kind::Header ? "header " : "map ") + tool);
        TempDir dir;
        LogCapture log;
        // Debug mode would add "Actual Image" lines to the report of a headed image, which could
        // upset the counts of matches below.
        debugMode = 0;
        std::string path = dir / "image.img";
        if (*tool) {
            // Both faults are passed, but only one is built in: the wrong SHA-1 for the header
            // kind, the wrong checksum of range 1 for the map kind.
            path = CompressedImage(dir, data, tool, kind == Kind::Header, kind == Kind::Map, "image.img", true, 1);
        } else {
            WriteFileBytes(path, kind == Kind::Header ? WithHeader(data, dir / "scratch", 3, true) : data);
            if (kind == Kind::Map) {
                const std::string text = MapOf(data, MapRanges, 1);
                WriteFileBytes(path + ".bmap", std::vector<unsigned char>(text.begin(), text.end()));
            }
        }
        Drives drives;
        drives.Add(8 * MiB);
        drives.Add(8 * MiB);
        RunWriteJob(*drives.table, {path, true, false});
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(drives[i].status.load(), DriveStatus::Failed) << i;
            EXPECT_EQ(drives[i].statusText, "Verify Failed") << i;
        }
        // Without this check the test could pass for the wrong reason. No differing offset may be
        // logged, so the failure has to come from the image's own header or map and not from the
        // drives.
        EXPECT_EQ(log.Count("Error: Contents at offset"), 0) << "the drives hold the image's bytes";
        if (kind == Kind::Header) {
            EXPECT_EQ(log.Count("[NOT MATCHED]"), 2);  // each drive's SHA-1, its MD5 matching
            // The header's MD5 was left right and covers the data behind the header, so it must
            // match once for each of the two drives.
            EXPECT_EQ(log.Count("MD5 (Image): " + HexOfFile("md5sum", dir.Path(), data) + " [MATCHED]"), 2);
        } else {
            // Range 0 passes and range 1 has the wrong checksum, so each drive stops at 2 of 3
            // ranges. Blocks 200-300 are named although their bytes on the drive are those of the
            // image.
            EXPECT_EQ(log.Count("2 of 3 ranges checked (blocks 0-1, 200-300).\n   First range that differs: blocks "
                                "200-300 (bytes 819200 to 1232895)"), 2);
        }
    }
}

// A compressed image decoded for the run: the drive compared with the
// decoded image's blocks (from the ring, or the spill file kept for
// reading them again), the image's digests the decoder's.
struct CompressedCase {
    // Also the key into CompressedLogBefore, so the two have to be spelled alike.
    const char* name;
    const char* tool;  // gzip or zstd
    bool header;
    // May be set together with `header`. The log then shows only the map's range check and no
    // digests, as the "zst, header, map" case expects.
    bool map;
    bool debug;
};

// The gzip cases expect a note that the file does not state the image's size; the zstd ones do
// not. That is why both tools are run plain, with a header and with a map.
const CompressedCase CompressedCases[] = {
    {"gz", "gzip", false, false, false},           {"zst", "zstd", false, false, false},
    {"gz, header", "gzip", true, false, false},    {"zst, header", "zstd", true, false, false},
    {"gz, map", "gzip", false, true, false},       {"zst, header, map", "zstd", true, true, false},
    {"zst, debug", "zstd", false, false, true},    {"gz, header, debug", "gzip", true, false, true},
};

// The counterpart of GoodWriteLog for compressed images, except that the times are already cut off
// here, so the caller can compare the result as it is.
std::vector<std::string> GoodCompressedWriteLog(const CompressedCase& c) {
    TempDir dir;
    LogCapture log;
    debugMode = c.debug ? 1 : 0;
    const auto data = PatternBytes(3 * MiB + 512, 11);
    // The base name good.img shows up in the expected logs, both as the compressed file's name and
    // as the map's.
    const std::string path = CompressedImage(dir, data, c.tool, c.header, c.map, "good.img");
    Drives drives;
    drives.Add(8 * MiB);
    RunWriteJob(*drives.table, {path, true, false});
    EXPECT_EQ(drives[0].status.load(), DriveStatus::Done) << c.name << " " << drives[0].statusText;
    std::vector<std::string> lines = Normalized(log, dir.Path(), drives[0].displayName);
    for (std::string& line : lines) line = WithoutTime(line);
    return lines;
}

// The whole log of a good write of each compressed case, as the build
// that verified a decoded image by the drive's digests logged it (times
// left out).
const std::map<std::string, std::vector<std::string>> CompressedLogBefore = {
    {"gz",
     {
         "Image file {dir}/good.img.gz is gzip-compressed.",
         "Note: The gzip file does not state the image's size. Progress is shown by compressed bytes read; a drive too small for the image fails when its end is reached.",
         "Created 1 Write Threads. Imaging Starting Soon...",
         "Write image called on {drive} (Disk 1)",
         "Writing image {dir}/good.img.gz to {drive} (Disk 1)",
         "Verifying image on Drive {drive} (Disk 1).",
         "Computed checksums on Drive {drive} (Disk 1):\n"
         "   MD5 (Drive): A72517CE6EF7DAFD824E362231C24393\n"
         "   MD5 (Image): A72517CE6EF7DAFD824E362231C24393 [MATCHED]\n"
         "\n"
         "   SHA1 (Drive): DBA4BBBF8C425FAB7851F76C39012788C359F3BE\n"
         "   SHA1 (Image): DBA4BBBF8C425FAB7851F76C39012788C359F3BE [MATCHED]",
     }},
    {"zst",
     {
         "Image file {dir}/good.img.zst is zstd-compressed.",
         "Created 1 Write Threads. Imaging Starting Soon...",
         "Write image called on {drive} (Disk 1)",
         "Writing image {dir}/good.img.zst to {drive} (Disk 1)",
         "Verifying image on Drive {drive} (Disk 1).",
         "Computed checksums on Drive {drive} (Disk 1):\n"
         "   MD5 (Drive): A72517CE6EF7DAFD824E362231C24393\n"
         "   MD5 (Image): A72517CE6EF7DAFD824E362231C24393 [MATCHED]\n"
         "\n"
         "   SHA1 (Drive): DBA4BBBF8C425FAB7851F76C39012788C359F3BE\n"
         "   SHA1 (Image): DBA4BBBF8C425FAB7851F76C39012788C359F3BE [MATCHED]",
     }},
    {"gz, header",
     {
         "Image file {dir}/good.img.gz is gzip-compressed.",
         "Note: The gzip file does not state the image's size. Progress is shown by compressed bytes read; a drive too small for the image fails when its end is reached.",
         "Created 1 Write Threads. Imaging Starting Soon...",
         "Write image called on {drive} (Disk 1)",
         "Writing image {dir}/good.img.gz to {drive} (Disk 1)",
         "Verifying image on Drive {drive} (Disk 1).",
         "Computed checksums on Drive {drive} (Disk 1):\n"
         "   MD5 (Drive): A72517CE6EF7DAFD824E362231C24393\n"
         "   MD5 (Image): A72517CE6EF7DAFD824E362231C24393 [MATCHED]\n"
         "\n"
         "   SHA1 (Drive): DBA4BBBF8C425FAB7851F76C39012788C359F3BE\n"
         "   SHA1 (Image): DBA4BBBF8C425FAB7851F76C39012788C359F3BE [MATCHED]",
     }},
    {"zst, header",
     {
         "Image file {dir}/good.img.zst is zstd-compressed.",
         "Created 1 Write Threads. Imaging Starting Soon...",
         "Write image called on {drive} (Disk 1)",
         "Writing image {dir}/good.img.zst to {drive} (Disk 1)",
         "Verifying image on Drive {drive} (Disk 1).",
         "Computed checksums on Drive {drive} (Disk 1):\n"
         "   MD5 (Drive): A72517CE6EF7DAFD824E362231C24393\n"
         "   MD5 (Image): A72517CE6EF7DAFD824E362231C24393 [MATCHED]\n"
         "\n"
         "   SHA1 (Drive): DBA4BBBF8C425FAB7851F76C39012788C359F3BE\n"
         "   SHA1 (Image): DBA4BBBF8C425FAB7851F76C39012788C359F3BE [MATCHED]",
     }},
    {"gz, map",
     {
         "Image file {dir}/good.img.gz is gzip-compressed.",
         "Note: The gzip file does not state the image's size. Progress is shown by compressed bytes read; a drive too small for the image fails when its end is reached.",
         "Using block map {dir}/good.img.bmap: 172 of 769 blocks mapped.",
         "Created 1 Write Threads. Imaging Starting Soon...",
         "Write image called on {drive} (Disk 1)",
         "Writing image {dir}/good.img.gz to {drive} (Disk 1)",
         "Verifying image on Drive {drive} (Disk 1).",
         "Block map check of Drive {drive} (Disk 1) against {dir}/good.img.bmap: 3 of 3 ranges checked (blocks 0-1, 200-300, 700-768), 700928 bytes read. [MATCHED]",
     }},
    {"zst, header, map",
     {
         "Image file {dir}/good.img.zst is zstd-compressed.",
         "Using block map {dir}/good.img.bmap: 172 of 769 blocks mapped.",
         "Created 1 Write Threads. Imaging Starting Soon...",
         "Write image called on {drive} (Disk 1)",
         "Writing image {dir}/good.img.zst to {drive} (Disk 1)",
         "Verifying image on Drive {drive} (Disk 1).",
         "Block map check of Drive {drive} (Disk 1) against {dir}/good.img.bmap: 3 of 3 ranges checked (blocks 0-1, 200-300, 700-768), 700928 bytes read. [MATCHED]",
     }},
    {"zst, debug",
     {
         "Successfully opened image file {dir}/good.img.zst (3146329 bytes) for read access.",
         "Checking for Tarnwick image header...",
         "Image file {dir}/good.img.zst is zstd-compressed.",
         "   Decompressed image size is 3146240 bytes.",
         "   Image file was not created with Tarnwick.",
         "Created 1 Write Threads. Imaging Starting Soon...",
         "Write image called on {drive} (Disk 1)",
         "Writing image {dir}/good.img.zst to {drive} (Disk 1)",
         "Copying first block from image to {drive} (Disk 1)",
         "Verifying image on Drive {drive} (Disk 1).",
         "Computed checksums on Drive {drive} (Disk 1):\n"
         "   MD5 (Drive): A72517CE6EF7DAFD824E362231C24393\n"
         "   MD5 (Image): A72517CE6EF7DAFD824E362231C24393 [MATCHED]\n"
         "\n"
         "   SHA1 (Drive): DBA4BBBF8C425FAB7851F76C39012788C359F3BE\n"
         "   SHA1 (Image): DBA4BBBF8C425FAB7851F76C39012788C359F3BE [MATCHED]",
     }},
    {"gz, header, debug",
     {
         "Successfully opened image file {dir}/good.img.gz (3129201 bytes) for read access.",
         "Checking for Tarnwick image header...",
         "Image file {dir}/good.img.gz is gzip-compressed.",
         "Note: The gzip file does not state the image's size. Progress is shown by compressed bytes read; a drive too small for the image fails when its end is reached.",
         "   Tarnwick image.",
         "Created 1 Write Threads. Imaging Starting Soon...",
         "Write image called on {drive} (Disk 1)",
         "Writing image {dir}/good.img.gz to {drive} (Disk 1)",
         "Copying first block from image to {drive} (Disk 1)",
         "Verifying image on Drive {drive} (Disk 1).",
         "Computed checksums on Drive {drive} (Disk 1):\n"
         "   MD5 (Drive): A72517CE6EF7DAFD824E362231C24393\n"
         "   MD5 (Image): A72517CE6EF7DAFD824E362231C24393 [MATCHED]\n"
         "   MD5 (Actual Image): A72517CE6EF7DAFD824E362231C24393 [MATCHED]\n"
         "\n"
         "   SHA1 (Drive): DBA4BBBF8C425FAB7851F76C39012788C359F3BE\n"
         "   SHA1 (Image): DBA4BBBF8C425FAB7851F76C39012788C359F3BE [MATCHED]\n"
         "   SHA1 (Actual Image): DBA4BBBF8C425FAB7851F76C39012788C359F3BE [MATCHED]",
     }},
};

// Where the decoded blocks are kept for the comparison: debug mode's one
// line more, said where the set-up ends.
const std::string SpillLine = "Decoded blocks are kept in a spill file in {cache} for reading them again.";

TEST(VerifyCompare, GoodCompressedWritesLogAsBefore) {
    TARNWICK_REQUIRE_LOOP();
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // The check has to come before the path is built below, since making a std::string from a null
    // pointer is undefined.
    ASSERT_NE(cache, nullptr) << "the tests run with a cache folder of their own";
    for (const CompressedCase& c : CompressedCases) {
        SCOPED_TRACE(c.name);
        // This is a copy, because the debug cases add a line to it and the table is const.
        std::vector<std::string> expected = CompressedLogBefore.at(c.name);
        if (c.debug) {
            // The spill line is the last of the set-up, so it goes directly before the line about
            // the write threads: insert places it in front of the position found.
            const auto created = std::find(expected.begin(), expected.end(), "Created 1 Write Threads. Imaging Starting Soon...");
            ASSERT_NE(created, expected.end());
            // The cache folder depends on the environment, so its path is filled in at run time,
            // with the program's own subfolder added. Normalizing the log replaces only the test's
            // folder and the drive's name.
            expected.insert(created, Replaced(SpillLine, "{cache}", std::string(cache) + "/tarnwick"));
        }
        EXPECT_EQ(GoodCompressedWriteLog(c), expected);
    }
}

// Two drives from one .zst larger than the decoded ring: each is compared
// with the decoded image in full (its early blocks read again from the
// spill file), and each report is the one of a good write.
TEST(VerifyCompare, TwoDrivesFromOneZstAreBothCompared) {
    TARNWICK_REQUIRE_LOOP();
    TempDir dir;
    LogCapture log;
    debugMode = 0;
    // This is 41947136 bytes, so the image's end does not fall on a whole MiB. The drives of 48
    // MiB leave room behind it.
    const uint64_t size = 40 * MiB + 4096;
    const auto data = PatternBytes(size, 5);
    const std::string path = CompressedImage(dir, data, "zstd", false, false, "image.img");
    Drives drives;
    drives.Add(48 * MiB);
    drives.Add(48 * MiB);
    RunWriteJob(*drives.table, {path, true, false});
    // Taken from the uncompressed data, since the reports and the drive records give the digests
    // of what was written and not of the .zst file.
    const std::string md5 = HexOfFile("md5sum", dir.Path(), data), sha1 = HexOfFile("sha1sum", dir.Path(), data);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(drives[i].status.load(), DriveStatus::Done) << drives[i].statusText;
        // Compared: every byte of the image's side was taken, none hashed.
        EXPECT_EQ(drives[i].imageBytes.load(), size);
        // Both counters must end at exactly the image's size. A smaller number would mean that a
        // drive was compared only in part, even if its status is Done.
        EXPECT_EQ(drives[i].driveBytes.load(), size);
        // The record keeps the digest in upper case, just as ToolDigest returns it, so the two can
        // be compared directly.
        EXPECT_EQ(drives[i].verifiedMd5, md5);
        EXPECT_EQ(drives[i].verifiedSha1, sha1);
    }
    EXPECT_EQ(log.Count("no longer kept whole"), 0);
    // One matching line for each drive: a drive that finished without a report, or with two, would
    // change the count.
    EXPECT_EQ(log.Count("MD5 (Image): " + md5 + " [MATCHED]"), 2);
    EXPECT_EQ(log.Count("SHA1 (Image): " + sha1 + " [MATCHED]"), 2);
}

}  // namespace
}  // namespace tarnwick::test
