/*
 * Writes the text log that goes beside an image. WriteImageLog has ImageLogText build the whole
 * text in UTF-8 from the drive's record, narrows it to single bytes with ToSingleByte, and writes
 * it in one go to the path ImageLogPath derives. An incomplete job's log ends with the drive's
 * status text instead of the checksums.
 */
#include "image/ImageLog.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "image/ImageHeader.h"
#include "platform/linux/Descriptor.h"
#include "platform/linux/UserFiles.h"

namespace tarnwick {

namespace {

// The replacement is used as it stands; only text from the drive passes through Printable.
std::string OrElse(const std::string& text, const char* instead) { return text.empty() ? instead : Printable(text); }

// The log's lines, in UTF-8, each ended by CR LF but the last of an
// incomplete job.
std::string ImageLogText(const DriveRecord& drive, bool complete, const std::string& md5Text,
                         const std::string& sha1Text, const std::string& sha256Text) {
    std::string text;
    auto line = [&text](const std::string& part) { text += part; };
    line(Format(MessageCapacity, "Image created with Holmvale Software - %s v%d.%d.%d\r\n", ProgramName,
                ProgramVersion.major, ProgramVersion.minor, ProgramVersion.build));
    line(Format(MessageCapacity, "Image created on %s\r\n", ImageLogDate(std::time(nullptr)).c_str()));
    line("\r\n");
    line(Format(MessageCapacity, "Source: %s\r\n", ShownName(drive)));
    line(Format(MessageCapacity, "Serial No: %s\r\n", OrElse(drive.serialNumber, "NA").c_str()));
    line(Format(MessageCapacity, "Size (Bytes): %llu\r\n", static_cast<unsigned long long>(drive.diskSize)));
    line(Format(MessageCapacity, "Paritions: %u\r\n", drive.PartitionCount()));
    for (const PartitionRecord& partition : drive.partitions) {
        // The mount point stands where a drive letter would.
        if (!partition.mountPoint.empty()) line(Format(MessageCapacity, "\t%s:", Printable(partition.mountPoint).c_str()));
        line(Format(MessageCapacity, " Label: %s, FileSystem : %s, Size (Bytes): %llu\r\n",
                    OrElse(partition.volumeLabel, "NA").c_str(), OrElse(partition.fileSystem, "Unknown").c_str(),
                    static_cast<unsigned long long>(partition.partitionInfo.partitionLength)));
    }
    // Checksums and image details are left out here, so the digest arguments go unused for an
    // incomplete job.
    if (!complete) {
        line("\r\n");
        line(Format(MessageCapacity, "Imaging incomplete: %s", drive.statusText.c_str()));
        return text;
    }
    // These digests come from the header kept in the drive's record, while md5Text and sha1Text
    // further down are those read back from the image file. The log shows both pairs so that they
    // can be compared.
    const ImageHeader header = DecodeImageHeader(drive.imageHeader);
    line("Checksum:\r\n");
    line(Format(MessageCapacity, "\tMD5: %s\r\n", header.md5Text.c_str()));
    line(Format(MessageCapacity, "\tSHA1: %s\r\n", header.sha1Text.c_str()));
    if (!drive.imageHasHeader) line(Format(MessageCapacity, "\tSHA256: %s\r\n", sha256Text.c_str()));
    line("\r\n");
    line(Format(MessageCapacity, "Image File Name: %s\r\n", Printable(FileNamePart(drive.imagePath)).c_str()));
    if (drive.imageHasHeader)
        line("Note: Information below does not include 512-Byte Tarnwick header at the beginning of the file.\r\n");
    else
        line("Note: Plain image without a Tarnwick header: the file holds the drive's bytes alone.\r\n");
    line(Format(MessageCapacity, "Size (Bytes): %llu\r\n", static_cast<unsigned long long>(drive.imageSize)));
    // Without a verification nothing was read back, so the log says so rather than show empty
    // digests.
    if (drive.verifyAfter) {
        line("Checksum:\r\n");
        line(Format(MessageCapacity, "\tMD5: %s\r\n", md5Text.c_str()));
        line(Format(MessageCapacity, "\tSHA1: %s\r\n", sha1Text.c_str()));
    } else {
        line("\tChecksums Not Computed.\r\n");
    }
    return text;
}

}  // namespace

// The last dot counts only when it lies in the file name: "/a.b/disk" has its dot at 2 and its
// name from 5, so the extension is empty. A name that begins with its only dot, as in "/a/.img",
// is all extension.
ImagePathParts SplitImagePath(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < nameStart) return {path, ""};
    return {path.substr(0, dot), path.substr(dot)};
}

std::string ImageLogPath(const std::string& imagePath) {
    std::string path = SplitImagePath(imagePath).stem + ".log";
    // "/x/disk.log" would give its own path again, and opening the log would then truncate the
    // image; it gets "/x/disk.log.log" instead.
    if (path == imagePath) path = imagePath + ".log";
    return path;
}

std::string ImageLogDate(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    // A locale object of its own gives the month's name without changing the locale of the whole
    // process.
    locale_t locale = ::newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (!locale) locale = ::newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    char date[64] = {};
    std::string text;
    if (locale) {
        ::strftime_l(date, sizeof date, "%d-%b-%Y", &local, locale);
        // The month's name comes in the locale's own encoding. The log text is built in UTF-8, so
        // anything not marked UTF-8 is converted as Latin-1.
        const char* codeset = ::nl_langinfo_l(CODESET, locale);
        const bool utf8 = codeset && std::strcmp(codeset, "UTF-8") == 0;
        text = utf8 ? std::string(date) : Latin1ToUtf8(date);
        ::freelocale(locale);
    } else {
        // Reached only when not even the "C" locale could be made; the process's current locale
        // then names the month.
        std::strftime(date, sizeof date, "%d-%b-%Y", &local);
        text = date;
    }
    return text;
}

std::string ToSingleByte(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // The lead byte gives the length of the sequence. A continuation byte out of place gets 1,
        // which the next line treats as invalid.
        size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        bool valid = length > 1 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // Only one byte is skipped, so reading picks up again at the next possible lead byte. A
        // text cut off after E2 82 gives two question marks.
        if (!valid) {
            out.push_back('?');
            ++i;
            continue;
        }
        // Two-byte sequences C2 and C3 hold U+0080 to U+00FF.
        if (length == 2 && (lead == 0xC2 || lead == 0xC3)) {
            // C3 A9 gives (3 << 6) | 0x29, which is 0xE9.
            out.push_back(static_cast<char>(((lead & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
        } else {
            out.push_back('?');
        }
        // A valid sequence is skipped whole, so a character beyond U+00FF becomes one question
        // mark, however many bytes it had.
        i += length;
    }
    return out;
}

bool WriteImageLog(const DriveRecord& drive, bool complete, const std::string& md5Text, const std::string& sha1Text,
                   const std::string& sha256Text) {
    const std::string bytes = ToSingleByte(ImageLogText(drive, complete, md5Text, sha1Text, sha256Text));
    // O_TRUNC replaces a log left by an earlier job for the same image path.
    platform::UniqueFd fd(
        platform::UserOpen(ImageLogPath(drive.imagePath), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    const bool written = platform::WriteAll(fd.Get(), bytes);
    // Saved because Close may change errno, and a failed write is the error the caller should see.
    // Close is checked as well, since some file systems report a failed write only then.
    const int error = errno;
    const bool closed = fd.Close();
    if (!written) errno = error;
    return written && closed;
}

}  // namespace tarnwick
