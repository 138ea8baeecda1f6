/*
 * Gathers what a write job must know of its image before any byte is written, and takes a file's
 * identity so that two looks at it can be compared. InspectImage goes from open to first read to
 * classification, filling the caller's facts as it goes, so they hold good only when it returns
 * true. Both identity functions share one conversion from stat data, which makes a result from a
 * descriptor comparable with one from a path.
 */
#include "image/ImageSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "log/Log.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

namespace {

void FillIdentity(const struct stat& info, FileIdentity& identity) {
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = static_cast<uint64_t>(info.st_size);
    // Seconds are widened to 64 bits before the multiplication, so a narrower time_t cannot
    // overflow; 2 s and 5 ns give 2000000005.
    identity.mtimeNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

}  // namespace

bool IdentityOfFile(int fd, FileIdentity& identity) {
    struct stat info {};
    // On failure `identity` keeps its former contents, and errno is left for the caller to read.
    if (::fstat(fd, &info) != 0) return false;
    FillIdentity(info, identity);
    return true;
}

bool IdentityOfPath(const std::string& path, FileIdentity& identity) {
    struct stat info {};
    if (::stat(ImageOpenPath(path).c_str(), &info) != 0) return false;
    FillIdentity(info, identity);
    return true;
}

void RefuseEmptyImage(const std::string& path) {
    LogWrite(LogNormal, "Image file %s holds no data.", path.c_str());
}

bool InspectImage(const std::string& path, ImageFacts& facts) {
    int fd = OpenImageFile(path);
    if (fd < 0) {
        // errno is used first, before a later log call can change it.
        LogText(LogDebug, FormatSystemError(errno, ""));
        LogWrite(LogNormal, "Error: Failed to open image file %s for read access.", path.c_str());
        return false;
    }
    struct stat info {};
    ::fstat(fd, &info);
    facts.fileSize = static_cast<uint64_t>(info.st_size);
    LogWrite(LogDebug, "Successfully opened image file %s (%lld bytes) for read access.", path.c_str(),
             static_cast<long long>(facts.fileSize));
    LogWrite(LogDebug, "Checking for Tarnwick image header...");
    ImageHeaderBytes first{};
    platform::IoResult read = platform::ReadAt(fd, first.data(), first.size(), 0);
    ::close(fd);
    // A file shorter than a header is read whole: a raw image of less than
    // a sector, or a compressed file.
    const size_t expected = static_cast<size_t>(std::min<uint64_t>(first.size(), facts.fileSize));
    // A 300-byte file expects 300 bytes, so a read of 200 fails here, with EIO standing in when
    // the call itself reported no error. An empty file expects 0, passes, and is refused further
    // down as holding no data.
    if (!read.Ok() || read.bytes < expected) {
        LogText(LogDebug, FormatSystemError(read.Ok() ? EIO : read.error, ""));
        LogWrite(LogNormal, "Error: Failed to read from image file %s.", path.c_str());
        return false;
    }
    facts.compression = DetectCompression(first.data(), read.bytes);
    if (facts.compression == Compression::Zip) {
        // Only an archive whose directory is read whole is one: a file that
        // begins as a zip and ends before its directory is a damaged one,
        // never a raw image.
        const ZipDirectory zip = ReadZipDirectory(path);
        if (zip.files < 0 && zip.damaged) {
            LogWrite(LogNormal, "Error: Image data corrupt. %s begins as a zip archive, but its directory cannot be "
                     "read (%s). Nothing was written.", path.c_str(), zip.reason.c_str());
            return false;
        }
        // The directory could not be read, but the archive was not found damaged, so this is
        // reported as a read failure and not as corrupt data.
        if (zip.files < 0) {
            LogWrite(LogDebug, "Reading the zip archive %s: %s.", path.c_str(), zip.reason.c_str());
            LogWrite(LogNormal, "Error: Failed to read from image file %s.", path.c_str());
            return false;
        }
        if (zip.files == 0) {
            RefuseEmptyImage(path);
            return false;
        }
        if (zip.files > 1) {
            LogWrite(LogNormal, "Note: Image file %s is a zip archive of %d files, not one: it is written as it stands.",
                     path.c_str(), zip.files);
            // From here the archive counts as raw data, so its size is checked like any
            // uncompressed image's.
            facts.compression = Compression::None;
        }
    }
    // Fewer bytes than a full header can never be one, whatever they begin with.
    facts.hasHeader = read.bytes == first.size() && IsImageHeader(first);
    // With a 512-byte header, a file of 1536 bytes holds 1024 of data; one of exactly 512 holds 0
    // and is refused below.
    facts.dataSize = facts.hasHeader ? facts.fileSize - ImageHeaderSize : facts.fileSize;
    if (facts.hasHeader) facts.header = first;
    // A compressed file's data is told by its decoder.
    if (facts.compression == Compression::None && facts.dataSize == 0) {
        RefuseEmptyImage(path);
        return false;
    }
    return true;
}

}  // namespace tarnwick
