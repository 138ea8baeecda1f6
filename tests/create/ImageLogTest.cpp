// The image log beside a created image: its name, its lines and its bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "image/ImageHeader.h"
#include "image/ImageLog.h"
#include "tests/support/Commands.h"

namespace tarnwick::test {
namespace {

// Drive records are filled in memory, handed to WriteImageLog, and the file it writes is read back
// and compared byte for byte, so no device is needed. CreatedDrive supplies the record, and each
// test changes only the fields it is about. WithoutDate checks the date line by its form and
// removes it, which lets the rest be compared with fixed text on any day. The later tests call the
// functions for the log's name, its date and its single-byte texts directly. The locale is set
// through the environment of the whole process, so a test that depends on it sets it itself.
const std::string Md5 = "0123456789ABCDEF0123456789ABCDEF";
const std::string Sha1 = "00112233445566778899AABBCCDDEEFF00112233";

// A drive as discovery and a create job leave it: one mounted partition
// with a label, one without a volume.
std::unique_ptr<DriveRecord> CreatedDrive(const std::string& imagePath) {
    auto drive = std::make_unique<DriveRecord>();
    drive->devicePath = "/dev/sdx";
    drive->displayName = "SanDisk Cruzer";
    drive->diskSize = 16008609792ull;
    // The second partition gets only a length, so its line in the log shows what stands in for a
    // missing label and file system: NA and Unknown.
    drive->partitions.resize(2);
    drive->partitions[0].volumePath = "/dev/sdx1";
    drive->partitions[0].mountPoint = "/media/stick";
    // One character that Latin-1 has and one that it lacks: in the log they become the byte E9 and
    // a question mark.
    drive->partitions[0].volumeLabel = "STICK\xC3\xA9\xE6\x97\xA5";  // "STICKé日"
    drive->partitions[0].fileSystem = "vfat";
    drive->partitions[0].partitionInfo.partitionLength = 1048576000;
    drive->partitions[1].partitionInfo.partitionLength = 2097152;
    drive->imagePath = imagePath;
    // The size of the data without the header, which is what the log states even though
    // imageHasHeader is set.
    drive->imageSize = drive->diskSize;
    drive->imageHasHeader = true;
    ImageHeaderBytes header = InitImageHeader();
    // The first checksum block of the log comes from these header texts. The digests passed to
    // WriteImageLog are different ones, so a mix-up of the two would show.
    SetImageMd5Text(header, Md5);
    SetImageSha1Text(header, Sha1);
    drive->imageHeader = header;
    return drive;
}

// The log with its date line ("dd-MMM-yyyy") checked and taken out.
std::string WithoutDate(std::string log) {
    const std::string lead = "Image created on ";
    const size_t at = log.find(lead);
    EXPECT_NE(at, std::string::npos) << log;
    // EXPECT does not leave the function, so this return keeps the erase below from working with
    // npos.
    if (at == std::string::npos) return log;
    // Eleven characters of date and the line end, 13 in all. Near the end of the log substr
    // returns fewer, and the size test comes first in the condition so that no missing character
    // is read.
    const std::string date = log.substr(at + lead.size(), 13);
    const auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(date[i])) != 0; };
    const auto letter = [&](size_t i) { return std::isalpha(static_cast<unsigned char>(date[i])) != 0; };
    EXPECT_TRUE(date.size() == 13 && digit(0) && digit(1) && date[2] == '-' && letter(3) && letter(4) && letter(5) &&
                date[6] == '-' && digit(7) && digit(8) && digit(9) && digit(10) && date.substr(11) == "\r\n")
        << date;
    // Removes the leading words together with the date and line end, so the expected texts hold no
    // trace of that line.
    log.erase(at, lead.size() + 13);
    return log;
}

// Compared exactly, spelling and leading blanks included. A mounted partition's line starts with a
// tab and its mount point, while one without a volume starts with a single blank.
const std::string Preamble =
    "Image created with Holmvale Software - Tarnwick v1.3.1002\r\n"
    "\r\n"
    "Source: SanDisk Cruzer\r\n"
    "Serial No: NA\r\n"
    "Size (Bytes): 16008609792\r\n"
    "Paritions: 2\r\n"
    "\t/media/stick: Label: STICK\xE9?, FileSystem : vfat, Size (Bytes): 1048576000\r\n"
    " Label: NA, FileSystem : Unknown, Size (Bytes): 2097152\r\n";

TEST(ImageLog, CompleteJobRecordsDriveChecksumsAndReadBackDigests) {
    // Month names follow the locale, so it is pinned to keep the three-letter check of the date
    // valid.
    setenv("LC_ALL", "C", 1);
    struct Case {
        bool verifyAfter;
        std::string tail;
    };
    // Both cases pass the same read-back digests. They are written only when verifyAfter is set;
    // without it the log says that none were computed.
    const Case cases[] = {
        {true, "Checksum:\r\n\tMD5: FEDCBA9876543210FEDCBA9876543210\r\n\tSHA1: "
               "FFEEDDCCBBAA99887766554433221100FFEEDDCC\r\n"},
        {false, "\tChecksums Not Computed.\r\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto drive = CreatedDrive(dir / "stick_002.bin");
        drive->verifyAfter = c.verifyAfter;
        // These digests differ from the ones in the header, so the expected text shows which block
        // each pair went to.
        ASSERT_TRUE(WriteImageLog(*drive, true, "FEDCBA9876543210FEDCBA9876543210",
                                  "FFEEDDCCBBAA99887766554433221100FFEEDDCC"));
        const std::string expected = Preamble +
                                     "Checksum:\r\n"
                                     "\tMD5: " + Md5 + "\r\n"
                                     "\tSHA1: " + Sha1 + "\r\n"
                                     "\r\n"
                                     "Image File Name: stick_002.bin\r\n"
                                     "Note: Information below does not include 512-Byte Tarnwick header at the "
                                     "beginning of the file.\r\n"
                                     "Size (Bytes): 16008609792\r\n" + c.tail;
        EXPECT_EQ(WithoutDate(ReadTextFile(dir / "stick_002.log")), expected) << c.verifyAfter;
    }
}

TEST(ImageLog, IncompleteJobEndsWithTheReasonAndNoLineEnd) {
    TempDir dir;
    auto drive = CreatedDrive(dir / "stick");
    // An empty serial number is logged as NA, as in the preamble above; a set one is written as it
    // is.
    drive->serialNumber = "4C530001";
    drive->partitions.clear();
    drive->statusText = "User abort";
    // The digests are passed but do not appear: an incomplete job's log stops after the drive's
    // details with the status text.
    ASSERT_TRUE(WriteImageLog(*drive, false, Md5, Sha1));
    const std::string log = ReadTextFile(dir / "stick.log");
    EXPECT_EQ(WithoutDate(log),
              "Image created with Holmvale Software - Tarnwick v1.3.1002\r\n"
              "\r\n"
              "Source: SanDisk Cruzer\r\n"
              "Serial No: 4C530001\r\n"
              "Size (Bytes): 16008609792\r\n"
              "Paritions: 0\r\n"
              "\r\n"
              "Imaging incomplete: User abort");
}

// A drive without vendor or model is named by its device path.
TEST(ImageLog, SourceOfADriveWithoutANameIsItsDevicePath) {
    TempDir dir;
    auto drive = CreatedDrive(dir / "stick");
    drive->displayName.clear();
    ASSERT_TRUE(WriteImageLog(*drive, false, Md5, Sha1));
    // The line ends on both sides make this match the whole line and not just a part of it.
    EXPECT_NE(ReadTextFile(dir / "stick.log").find("\r\nSource: /dev/sdx\r\n"), std::string::npos);
}

TEST(ImageLog, ExistingLogIsReplacedAndAMissingFolderRefused) {
    TempDir dir;
    auto drive = CreatedDrive(dir / "stick.bin");
    {
        FILE* old = std::fopen((dir / "stick.log").c_str(), "w");
        ASSERT_NE(old, nullptr);
        // Far longer than the new log, so if the old file were overwritten without being cut, some
        // of these letters would remain behind the new text.
        std::fputs(std::string(10000, 'x').c_str(), old);
        std::fclose(old);
    }
    drive->statusText = "Read error.";
    ASSERT_TRUE(WriteImageLog(*drive, false, "", ""));
    const std::string log = ReadTextFile(dir / "stick.log");
    // Works because nothing logged for this drive contains an x. An unnamed drive would be logged
    // by its path /dev/sdx and break the check.
    EXPECT_EQ(log.find('x'), std::string::npos);
    EXPECT_TRUE(log.ends_with("\r\nImaging incomplete: Read error."));

    drive->imagePath = dir / "gone/stick.bin";
    // Cleared first, so the ENOENT checked below cannot be left over from an earlier call.
    errno = 0;
    EXPECT_FALSE(WriteImageLog(*drive, true, Md5, Sha1));
    EXPECT_EQ(errno, ENOENT);
    struct stat info {};
    // The folder must still be missing afterwards: the failed write does not create it.
    EXPECT_NE(stat((dir / "gone").c_str(), &info), 0);
}

TEST(ImageLog, LogNameReplacesTheFileNamesExtension) {
    // Only the last dot of the file name counts: "stick.tar.img" keeps ".tar", and the dot in
    // "/my.images/" is part of a folder. An image ending in ".log" gets a second one, while ".LOG"
    // is another name on a case-sensitive file system and is replaced as usual.
    const std::pair<const char*, const char*> cases[] = {
        {"/img/stick_002.bin", "/img/stick_002.log"},
        {"/img/stick", "/img/stick.log"},
        {"/my.images/stick", "/my.images/stick.log"},
        {"/img/stick.tar.img", "/img/stick.tar.log"},
        {"stick.bin", "stick.log"},
        {"/img/stick.log", "/img/stick.log.log"},  // never the image itself
        {"/img/stick.LOG", "/img/stick.log"},
    };
    for (const auto& [image, log] : cases) EXPECT_EQ(ImageLogPath(image), log) << image;

    // The extension keeps its dot, so stem and extension put together give the path back.
    const ImagePathParts parts = SplitImagePath("/my.images/stick_000.bin");
    EXPECT_EQ(parts.stem, "/my.images/stick_000");
    EXPECT_EQ(parts.extension, ".bin");
}

TEST(ImageLog, DateIsDayShortMonthYear) {
    setenv("LC_ALL", "C", 1);
    std::tm day{};
    day.tm_year = 2024 - 1900;
    // Months count from 0, so 2 is March.
    day.tm_mon = 2;
    day.tm_mday = 7;
    // Noon keeps the date on the 7th even if the conversion shifts the time by an hour, and the -1
    // below lets mktime work out daylight saving time itself.
    day.tm_hour = 12;
    day.tm_isdst = -1;
    EXPECT_EQ(ImageLogDate(std::mktime(&day)), "07-Mar-2024");
    // A locale that is not installed falls back to English.
    setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
    EXPECT_EQ(ImageLogDate(std::mktime(&day)), "07-Mar-2024");
    // The environment outlives the test, so later tests in this process would otherwise run with
    // the unknown locale.
    setenv("LC_ALL", "C", 1);
}

TEST(ImageLog, TextsBecomeSingleBytes) {
    EXPECT_EQ(ToSingleByte("plain"), "plain");
    // The two-byte sequences C3 A9 and C2 A0 each become the one byte with the same code point, E9
    // and A0.
    EXPECT_EQ(ToSingleByte("caf\xC3\xA9 \xC2\xA0"), "caf\xE9 \xA0");
    // One question mark for a character and not for a byte: three bytes and four bytes give two
    // marks.
    EXPECT_EQ(ToSingleByte("\xE6\x97\xA5\xF0\x9F\x98\x80"), "??");  // beyond Latin-1
    // FF cannot start a character and the final C3 lacks its second byte. Each gives one mark, and
    // the cut-off sequence is not read past the end.
    EXPECT_EQ(ToSingleByte("a\xFF\xC3"), "a??");                    // stray bytes
}

}  // namespace
}  // namespace tarnwick::test
