// Verification of real loop drives against image files: which sides are
// read, the checks and their report, reads past the page cache, read
// failures and abort.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "common/ProcessState.h"
#include "image/ImageHeader.h"
#include "image/Verification.h"
#include "tests/drives/LogCapture.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/support/Bytes.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;

void WriteFile(const std::string& path, const void* data, size_t length, uint64_t offset = 0, int flags = O_CREAT) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, data, length, static_cast<off_t>(offset)), static_cast<ssize_t>(length)) << path;
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
}

// md5sum or sha1sum of a file, upper case as the report writes digests.
std::string ToolDigest(const std::string& tool, const std::string& path) {
    std::string text = RunOrFail({tool, path});
    text = text.substr(0, text.find(' '));
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

enum class Header { None, Good, WrongMd5, EmptyTexts, OldGoodSum, OldWrongSum };

// One drive (a loop device) holding `data` from offset 0 and one image file
// holding the same data, behind a header or raw, in a record as a write or
// create worker hands it to the verification.
struct VerifyRig {
    VerifyRig(const std::vector<uint8_t>& data, Header header, uint64_t driveSize = 4 * MiB, unsigned sector = 512)
        : device(driveSize, sector), data(data) {
        Fill(header, driveSize);
    }
    // The drive over an existing file of driveSize bytes (a FUSE file).
    VerifyRig(const std::string& backing, const std::vector<uint8_t>& data, Header header, uint64_t driveSize)
        : device(backing), data(data) {
        Fill(header, driveSize);
    }
    void Fill(Header header, uint64_t driveSize) {
        if (!device.Ok()) return;
        dataPath = dir / "data.raw";
        WriteFile(dataPath, data.data(), data.size());
        md5 = ToolDigest("md5sum", dataPath);
        sha1 = ToolDigest("sha1sum", dataPath);
        WriteFile(device.Path(), data.data(), data.size(), 0, 0);

        drive->devicePath = device.Path();
        drive->displayName = device.Name();
        drive->diskNumber = 3;
        drive->diskSize = driveSize;
        drive->imagePath = dir / "img.bin";
        drive->imageSize = data.size();
        drive->status = DriveStatus::Verifying;
        if (header != Header::None) {
            ImageHeader fields;
            fields.versionMajor = 1;
            fields.versionMinor = 3;
            fields.versionBuild = 1002;
            fields.dataSize = data.size();
            for (uint8_t byte : data) fields.byteSum += byte;
            fields.md5Text = md5;
            fields.sha1Text = sha1;
            if (header == Header::WrongMd5) fields.md5Text[0] = fields.md5Text[0] == '0' ? '1' : '0';
            if (header == Header::EmptyTexts) fields.md5Text = fields.sha1Text = "";
            if (header == Header::OldGoodSum || header == Header::OldWrongSum) {
                fields.versionMinor = 1;
                fields.md5Text = fields.sha1Text = "";
            }
            if (header == Header::OldWrongSum) fields.byteSum += 1;
            drive->imageHasHeader = true;
            drive->imageHeader = EncodeImageHeader(fields);
            WriteFile(drive->imagePath, drive->imageHeader.data(), ImageHeaderSize);
        }
        WriteFile(drive->imagePath, data.data(), data.size(), drive->imageHasHeader ? ImageHeaderSize : 0);
    }
    ~VerifyRig() {
        if (drive->driveHandle >= 0) close(drive->driveHandle);
        if (drive->imageHandle >= 0) close(drive->imageHandle);
        runState = RunState::Idle;
        currentAction = ActionType::Write;
    }
    // The handles as the jobs open them: the drive past the page cache.
    void Open(int driveFlags = O_RDONLY | O_DIRECT, int imageFlags = O_RDONLY) {
        drive->driveHandle = open(device.Path().c_str(), driveFlags | O_CLOEXEC);
        drive->imageHandle = open(drive->imagePath.c_str(), imageFlags | O_CLOEXEC);
        ASSERT_GE(drive->driveHandle, 0);
        ASSERT_GE(drive->imageHandle, 0);
    }
    int Verify(std::string* md5Out = nullptr, std::string* sha1Out = nullptr) { return VerifyImage(*drive, md5Out, sha1Out); }

    LoopDevice device;
    TempDir dir;
    std::vector<uint8_t> data;
    std::string dataPath, md5, sha1;
    std::unique_ptr<DriveRecord> drive = std::make_unique<DriveRecord>();
};

std::string Report(const LogCapture& log) {
    for (const std::string& line : log.Lines())
        if (line.starts_with("Computed checksums on Drive ")) return line;
    return {};
}

// Index of the first line holding `text`; -1 when none does.
int IndexOf(const LogCapture& log, const std::string& text) {
    const std::vector<std::string> lines = log.Lines();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

size_t Occurrences(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

TEST(Verification, ReadsTheSidesEachCaseNeedsAndComparesTheirChecksums) {
    TARNWICK_REQUIRE_LOOP();
    struct Case {
        const char* name;
        ActionType action;
        bool debug;
        Header header;
        bool changeDrive;  // one byte of the drive differs from the image
        int result;
        bool imageRead, driveRead;
        size_t matched, notMatched;  // verdict words in the report
    };
    const Case cases[] = {
        {"write, header", ActionType::Write, false, Header::Good, false, 1, false, true, 2, 0},
        {"write, header, debug", ActionType::Write, true, Header::Good, false, 1, true, true, 4, 0},
        {"write, raw", ActionType::Write, false, Header::None, false, 1, true, true, 2, 0},
        {"write, raw, debug", ActionType::Write, true, Header::None, false, 1, true, true, 2, 0},
        {"write, raw, drive differs", ActionType::Write, false, Header::None, true, 0, true, true, 0, 2},
        {"write, header, drive differs, debug", ActionType::Write, true, Header::Good, true, 0, true, true, 0, 4},
        {"write, wrong MD5 in header", ActionType::Write, false, Header::WrongMd5, false, 0, false, true, 1, 1},
        {"write, incomplete image", ActionType::Write, false, Header::EmptyTexts, false, 0, false, true, 0, 2},
        {"write, 1.1.1002 header", ActionType::Write, false, Header::OldGoodSum, false, 1, false, true, 1, 0},
        {"write, 1.1.1002 header, wrong sum", ActionType::Write, false, Header::OldWrongSum, false, 0, false, true, 0, 1},
        {"create", ActionType::Create, false, Header::Good, false, 1, true, false, 2, 0},
        {"create, debug", ActionType::Create, true, Header::Good, false, 1, true, true, 4, 0},
        // A create job never takes the byte sum: its header is its own.
        {"create, 1.1.1002 header", ActionType::Create, false, Header::OldGoodSum, false, 0, true, false, 0, 2},
    };
    const std::vector<uint8_t> data = RandomBytes(2 * MiB + 1000, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VerifyRig rig(data, c.header);
        ASSERT_TRUE(rig.device.Ok());
        if (c.changeDrive) {
            const uint8_t other = static_cast<uint8_t>(data[MiB + 77] ^ 0x01);
            WriteFile(rig.device.Path(), &other, 1, MiB + 77, 0);
        }
        rig.Open();
        currentAction = c.action;
        LogCapture log(c.debug);
        std::string md5, sha1;
        EXPECT_EQ(rig.Verify(&md5, &sha1), c.result);

        const std::string report = Report(log);
        EXPECT_EQ(Occurrences(report, "NOT MATCHED"), c.notMatched) << report;
        EXPECT_EQ(Occurrences(report, "MATCHED") - Occurrences(report, "NOT MATCHED"), c.matched) << report;
        EXPECT_EQ(rig.drive->imageBytes.load(), c.imageRead ? data.size() : 0u);
        EXPECT_EQ(rig.drive->driveBytes.load(), c.driveRead ? data.size() : 0u);
        EXPECT_GT(rig.drive->verifyStartTime.load(), 0);
        // A mismatch leaves the record to the caller.
        EXPECT_EQ(rig.drive->status.load(), DriveStatus::Verifying);
        EXPECT_EQ(rig.drive->statusText, "");
        // The first side's digests go back to the caller.
        const bool firstIsChangedDrive = c.changeDrive && c.action == ActionType::Write;
        if (!firstIsChangedDrive) {
            EXPECT_EQ(md5, rig.md5);
            EXPECT_EQ(sha1, rig.sha1);
        }
        if (c.debug && c.changeDrive) {
            EXPECT_EQ(log.Count("Error: Contents at offset 1048653 (0x0010004d) are different."), 1u);
        }
    }
}

TEST(Verification, ReportLinesAreExact) {
    TARNWICK_REQUIRE_LOOP();
    const std::vector<uint8_t> data = RandomBytes(MiB + 5, 2);
    {
        // Header, debug off: the extra lines are empty. The MD5 one leaves an
        // empty line; the SHA-1 one ends the report with its line end, which
        // the log takes as the line's own.
        VerifyRig rig(data, Header::Good);
        ASSERT_TRUE(rig.device.Ok());
        rig.Open();
        LogCapture log(false);
        ASSERT_EQ(rig.Verify(), 1);
        const std::string& m = rig.md5;
        const std::string& s = rig.sha1;
        EXPECT_EQ(Report(log), "Computed checksums on Drive " + rig.device.Name() + " (Disk 3):\n   MD5 (Drive): " + m +
                                   "\n   MD5 (Image): " + m + " [MATCHED]\n\n   SHA1 (Drive): " + s +
                                   "\n   SHA1 (Image): " + s + " [MATCHED]");
    }
    {
        // Create in debug mode with a drive changed since the copy: the
        // image file still matches its header, the drive read again does not.
        VerifyRig rig(data, Header::Good);
        ASSERT_TRUE(rig.device.Ok());
        std::vector<uint8_t> changed = data;
        changed[0] ^= 0xFF;
        WriteFile(rig.device.Path(), changed.data(), 1, 0, 0);
        rig.Open();
        currentAction = ActionType::Create;
        LogCapture log(true);
        ASSERT_EQ(rig.Verify(), 0);
        WriteFile(rig.dataPath, changed.data(), 1, 0, 0);
        const std::string dm = ToolDigest("md5sum", rig.dataPath);
        const std::string ds = ToolDigest("sha1sum", rig.dataPath);
        const std::string& m = rig.md5;
        const std::string& s = rig.sha1;
        EXPECT_EQ(Report(log), "Computed checksums on Drive " + rig.device.Name() + " (Disk 3):\n   MD5 (Drive): " + m +
                                   "\n   MD5 (Image): " + m + " [MATCHED]\n   MD5 (Reverify Image): " + dm +
                                   " [NOT MATCHED]\n\n   SHA1 (Drive): " + s + "\n   SHA1 (Image): " + s +
                                   " [MATCHED]\n   SHA1 (Reverify Image): " + ds + " [NOT MATCHED]");
        // The first side is the image file, at its data offset.
        EXPECT_TRUE(log.Has("Error: Contents at offset 512 (0x00000200) are different."));
    }
    {
        VerifyRig rig(data, Header::OldGoodSum);
        ASSERT_TRUE(rig.device.Ok());
        rig.Open();
        LogCapture log(false);
        ASSERT_EQ(rig.Verify(), 1);
        uint64_t sum = 0;
        for (uint8_t byte : data) sum += byte;
        const std::string name = rig.device.Name();
        EXPECT_TRUE(log.Has("Image " + rig.drive->imagePath +
                            " was created by a previous version of Tarnwick before MD5 & SHA1 checksum methods were "
                            "added. Verification will use old (deprecated) checksum check on Drive " + name +
                            " (Disk 3)."));
        EXPECT_EQ(Report(log), "Computed checksums on Drive " + name + " (Disk 3):\n   MD5 (Drive): " + rig.md5 +
                                   "\n   SHA1 (Drive): " + rig.sha1 + "\n   Deprecated Checksum Value: Drive - " +
                                   std::to_string(sum) + ", Image - " + std::to_string(sum) + " [MATCHED]");
    }
}

TEST(Verification, ReadsTheDeviceNotItsPageCache) {
    TARNWICK_REQUIRE_LOOP();
    // The drive handle as the jobs open it, and a plain one: either way the
    // verification sees what is on the device.
    for (int driveFlags : {O_RDONLY | O_DIRECT, O_RDONLY}) {
        SCOPED_TRACE(driveFlags);
        std::vector<uint8_t> data = RandomBytes(MiB + 3, 3);
        VerifyRig rig(data, Header::None);
        ASSERT_TRUE(rig.device.Ok());
        rig.Open(driveFlags);

        // The device's page cache holds the old bytes...
        std::vector<uint8_t> cached(data.size());
        int buffered = open(rig.device.Path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(buffered, 0);
        ASSERT_EQ(pread(buffered, cached.data(), cached.size(), 0), static_cast<ssize_t>(cached.size()));
        // ...while the bytes on the device change beneath it, through its
        // backing file.
        const uint8_t changed = static_cast<uint8_t>(data[4242] ^ 0x5A);
        WriteFile(rig.device.BackingFile(), &changed, 1, 4242, 0);
        uint8_t seen = 0;
        ASSERT_EQ(pread(buffered, &seen, 1, 4242), 1);
        close(buffered);
        ASSERT_EQ(seen, data[4242]) << "the page cache was dropped; the test proves nothing";

        LogCapture log(false);
        EXPECT_EQ(rig.Verify(), 0);
        EXPECT_EQ(Occurrences(Report(log), "NOT MATCHED"), 2u);
        // The image now holds what the device holds: they match.
        WriteFile(rig.drive->imagePath, &changed, 1, 4242, 0);
        log.Clear();
        EXPECT_EQ(rig.Verify(), 1) << Report(log);
        // The caller's handle is given back as it came.
        EXPECT_EQ(fcntl(rig.drive->driveHandle, F_GETFL) & O_DIRECT, driveFlags & O_DIRECT);
    }
}

TEST(Verification, DirectReadsCoverWholeSectorsAndCountOnlyImageBytes) {
    TARNWICK_REQUIRE_LOOP();
    struct Case {
        size_t size;
        unsigned sector;
        Header header;
        int imageFlags;  // an image handle opened past the page cache must work too
    };
    const Case cases[] = {
        {2 * MiB, 512, Header::Good, O_RDONLY},              // whole blocks: no extra pass
        {MiB + 1, 512, Header::None, O_RDONLY | O_DIRECT},   // a second pass of one byte
        {MiB + 1, 4096, Header::Good, O_RDONLY | O_DIRECT},  // data at 512 of a direct image file
        {MiB + 4095, 4096, Header::None, O_RDONLY},
        {0, 512, Header::None, O_RDONLY | O_DIRECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, sector " + std::to_string(c.sector));
        VerifyRig rig(RandomBytes(c.size, 4), c.header, 4 * MiB, c.sector);
        ASSERT_TRUE(rig.device.Ok());
        rig.Open(O_RDONLY | O_DIRECT, c.imageFlags);
        LogCapture log(true);
        EXPECT_EQ(rig.Verify(), 1) << Report(log);
        EXPECT_EQ(rig.drive->driveBytes.load(), c.size);
        EXPECT_EQ(rig.drive->imageBytes.load(), c.size);
        EXPECT_EQ(IndexOf(log, "Amount of bytes read differ."), -1);
    }
}

TEST(Verification, ReadFailuresEndAtOnceWithoutReport) {
    TARNWICK_REQUIRE_LOOP();
    struct Case {
        const char* name;
        ActionType action;
        Header header;
        int driveFlags, imageFlags;
        uint64_t imageSize;  // 0: the data's size
        std::string line;    // with {drive} for the drive's name
    };
    const uint64_t size = 2 * MiB;
    const Case cases[] = {
        {"drive unreadable", ActionType::Write, Header::Good, O_WRONLY, O_RDONLY, 0,
         "Error: Failed to read from {drive} (Disk 3) at offset 0 (0x00000000)."},
        {"image unreadable, create", ActionType::Create, Header::Good, O_RDONLY | O_DIRECT, O_WRONLY, 0,
         "Error: Failed to read from image file img.bin at offset 512 (0x00000200)."},
        {"image unreadable, raw write", ActionType::Write, Header::None, O_RDONLY | O_DIRECT, O_WRONLY, 0,
         "Error: Failed to read from image file img.bin at offset 0 (0x00000000)."},
        // Reads that give nothing before the end: past the drive's end...
        {"image larger than the drive", ActionType::Write, Header::Good, O_RDONLY | O_DIRECT, O_RDONLY, 5 * MiB,
         "Error: Failed to read from {drive} (Disk 3) at offset 4194304 (0x00400000)."},
        // ...and past the image file's.
        {"image file shorter than its size", ActionType::Create, Header::Good, O_RDONLY | O_DIRECT, O_RDONLY,
         size + 100, "Error: Failed to read from image file img.bin at offset 2097664 (0x00200200)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VerifyRig rig(RandomBytes(size, 5), c.header);
        ASSERT_TRUE(rig.device.Ok());
        if (c.imageSize) rig.drive->imageSize = c.imageSize;
        rig.Open(c.driveFlags, c.imageFlags);
        currentAction = c.action;
        LogCapture log(true);
        std::string md5 = "stale", sha1 = "stale";
        EXPECT_EQ(rig.Verify(&md5, &sha1), 0);
        std::string line = c.line;
        if (size_t at = line.find("{drive}"); at != std::string::npos) line.replace(at, 7, rig.device.Name());
        // The system-error line comes first.
        const int at = IndexOf(log, line);
        ASSERT_GT(at, 0) << line;
        EXPECT_EQ(log.Lines()[at], line);
        EXPECT_TRUE(log.Lines()[at - 1].starts_with("ERROR: " + rig.device.Path() + " Failed with error code "));
        EXPECT_EQ(rig.drive->status.load(), DriveStatus::Failed);
        EXPECT_EQ(rig.drive->statusText, "Read error.");
        EXPECT_EQ(Report(log), "");
        EXPECT_EQ(md5, "");
        EXPECT_EQ(sha1, "");
    }
}

// During: the drive holds the read at 8 MiB until the abort has been asked
// for.
TEST(Verification, AbortEndsBeforeOrBetweenBlocks) {
    REQUIRE_FUSE();
    const auto data = RandomBytes(24 * MiB, 6);
    for (bool during : {false, true}) {
        SCOPED_TRACE(during ? "during" : "before");
        std::unique_ptr<FaultyFile> held;
        std::unique_ptr<VerifyRig> made;
        if (during) {
            held = std::make_unique<FaultyFile>(24 * MiB, std::vector<std::string>{"--hold-read-at", std::to_string(8 * MiB + 4096)});
            ASSERT_TRUE(held->Ready());
            made = std::make_unique<VerifyRig>(held->Path(), data, Header::None, 24 * MiB);
        } else {
            made = std::make_unique<VerifyRig>(data, Header::None, 24 * MiB);
        }
        VerifyRig& rig = *made;
        ASSERT_TRUE(rig.device.Ok());
        rig.Open();
        LogCapture log(false);
        std::thread aborter;
        bool reached = false;
        if (during) {
            aborter = std::thread([&] {
                reached = held->Held();
                runState = RunState::Aborting;
                held->Release();
            });
        } else {
            runState = RunState::Aborting;
        }
        std::string md5 = "stale";
        EXPECT_EQ(rig.Verify(&md5), 0);
        if (aborter.joinable()) aborter.join();
        EXPECT_EQ(reached, during) << "the verification reached the held part of the drive";
        EXPECT_TRUE(log.Has("Drive " + rig.device.Name() + " (Disk 3):\\ aborted by user."));
        EXPECT_EQ(rig.drive->status.load(), DriveStatus::Aborted);
        EXPECT_EQ(rig.drive->statusText, "User abort.");
        EXPECT_EQ(Report(log), "");
        EXPECT_EQ(md5, "");
        EXPECT_EQ(rig.drive->driveBytes.load() > 0, during);
        EXPECT_LT(rig.drive->driveBytes.load(), 24 * MiB);
    }
}

}  // namespace
}  // namespace tarnwick::test
