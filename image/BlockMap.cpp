/*
 * Finds, reads, checks and composes the XML maps that say which blocks of an image hold data. A
 * map read from disk goes through ReadWholeFile into ReadBlockMapText, which takes signature, XML,
 * version, the file's own checksum, sizes and ranges in that order, since the later checks rely on
 * values the earlier ones have proved; the first that fails ends the read with its reason in
 * `error`. In the other direction BlockMapText composes a map, and WriteFileWhole puts a text on
 * disk through a temporary file and a rename. Both directions compute the file's own checksum with
 * RangeDigest, over the text with zeros in the checksum's place.
 */
#include "image/BlockMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/cryptlib.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/Text.h"
#include "image/BlockMapSignature.h"
#include "image/xml/BlockMapXml.h"
#include "platform/linux/Descriptor.h"
#include "platform/linux/FolderSync.h"
#include "platform/linux/UserFiles.h"

namespace tarnwick {

namespace {

// A map is a few hundred kilobytes at most; anything far larger is no map.
constexpr off_t MaxMapFileBytes = 64 << 20;

// Other is kept apart from Missing so that FindBlockMap can report a name that is taken by
// something unusable instead of treating it as absent.
enum class MapName { Missing, Regular, Other };

// What stands at a map's name, seen by stat alone (a FIFO is never opened).
MapName LookAt(const std::string& path) {
    struct stat info {};
    // The first look does not follow a link, the second does: a link to nothing passes the first
    // and fails the second, and so comes out as Other, not Missing.
    if (!platform::UserLstat(path, info)) return MapName::Missing;
    if (platform::UserStat(path, info) && S_ISREG(info.st_mode)) return MapName::Regular;
    return MapName::Other;
}

// True only when something stands before the suffix, so cutting the suffix off never leaves an
// empty name: "a.gz" ends with ".gz", but ".gz" alone does not.
bool EndsWith(const std::string& text, const char* suffix) {
    const size_t length = std::strlen(suffix);
    return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

bool ReadWholeFile(const std::string& path, std::string& text, std::string& error) {
    // Without blocking, should a FIFO have taken the name since it was looked at.
    const platform::UniqueFd fd(platform::UserOpen(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    // The type and size are taken from the open descriptor, not from the name, so they describe
    // the very file that is read below. `!fd` comes first, which keeps fstat from being called
    // without a descriptor.
    if (!fd || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MaxMapFileBytes) {
        error = !fd ? std::string("it cannot be read (") + std::strerror(errno) + ")"
                    : "it is no regular file of a map's size";
        return false;
    }
    // The size is fixed here: bytes added to the file later are not read, and an empty file gives
    // an empty text and success.
    text.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = ::pread(fd.Get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 before the size is reached means the file has shrunk since fstat. That sets
        // no errno, so EIO stands in for the message.
        if (got <= 0) {
            error = std::string("it cannot be read (") + std::strerror(got < 0 ? errno : EIO) + ")";
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

// Two digits for each byte of the digest: 20 bytes of SHA-1 make 40, 32 bytes of SHA-256 make 64.
// Any type but "sha1" gets 64, so the type must have passed RangeDigest::Known first.
size_t HexLength(const std::string& type) { return type == "sha1" ? 40 : 64; }

// Hex digits of either case, as the maps of every tool come.
bool IsHex(const std::string& text, size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The file's checksum is taken over the file with its own value (as it
// stands, the first place it stands) replaced by as many "0" characters.
std::string FileChecksum(std::string text, const std::string& stated, const std::string& type) {
    // `text` is this function's own copy, so the caller's stays as it was. The search is exact, so
    // `stated` must come in the case the file uses, and it must not be empty.
    const size_t at = text.find(stated);
    if (at != std::string::npos) std::fill_n(text.begin() + static_cast<long>(at), stated.size(), '0');
    RangeDigest digest(type);
    digest.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return digest.Final();
}

// Returns false so that a check can set its reason and leave in one statement.
bool Fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

// BlockMapText writes this form into the map as well, so it is part of the file format and not
// only wording for messages: 5 to 5 gives "5", 5 to 9 gives "5-9".
std::string RangeText(const BlockRange& range) {
    return range.first == range.last ? std::to_string(range.first)
                                     : std::to_string(range.first) + "-" + std::to_string(range.last);
}

}  // namespace

uint64_t BlockMap::RangeLength(const BlockRange& range) const {
    // A block size of 0 would divide by zero below, and a backward range would wrap the
    // subtraction.
    if (blockSize == 0 || range.last < range.first) return 0;
    const uint64_t start = RangeStart(range);
    if (start >= imageSize) return 0;
    // The blocks after the first, against the room left: (last + 1) * size
    // is never formed, as it wraps for the image's last block near 2^64.
    const uint64_t room = imageSize - start;
    const uint64_t more = range.last - range.first;
    // With an image of 10000 bytes in blocks of 4096, range 1-2 starts at 4096 and has 5904 bytes
    // of room; `more` is 1 and 5904 / 4096 is 1, so the length is the room, 5904. Range 0-1 has
    // room 10000, `more` 1 is below 2, and the length is 2 * 4096 = 8192. Past this test the
    // product cannot exceed the room, so it cannot wrap.
    if (more >= room / blockSize) return room;
    return std::min<uint64_t>(room, (more + 1) * blockSize);
}

uint64_t BlockMap::MappedBytes() const {
    uint64_t bytes = 0;
    // Summed in bytes, not blocks, so a short last block counts at its real size: blocks 0-2 of a
    // 10000-byte image give 10000, not 12288.
    for (const BlockRange& range : ranges) bytes += RangeLength(range);
    return bytes;
}

std::string BlockMapPathFor(const std::string& imagePath) { return imagePath + ".bmap"; }

std::string FindBlockMap(const std::string& imagePath, std::vector<std::string>* notRegular) {
    // The order is the preference: for disk.img.gz, disk.img.gz.bmap is looked at before
    // disk.img.bmap.
    std::vector<std::string> names{BlockMapPathFor(imagePath)};
    for (const char* suffix : {".gz", ".xz", ".zst", ".bz2", ".zip"})
        if (EndsWith(imagePath, suffix))
            names.push_back(imagePath.substr(0, imagePath.size() - std::strlen(suffix)) + ".bmap");
    for (const std::string& name : names) {
        const MapName found = LookAt(name);
        if (found == MapName::Regular) return name;
        // Names are appended and the list is not cleared first. It can hold an entry even when a
        // map is returned, namely when the first name was unusable and the second was a map.
        if (found == MapName::Other && notRegular) notRegular->push_back(name);
    }
    return {};
}

bool ReadBlockMap(const std::string& path, BlockMap& map, std::string& error) {
    std::string text;
    if (!ReadWholeFile(path, text, error)) return false;
    return ReadBlockMapText(path, std::move(text), map, error);
}

bool ReadBlockMapText(const std::string& path, std::string text, BlockMap& map, std::string& error) {
    // A clear-signed map's text is what was signed; the rest reads that.
    std::string signer;
    if (!CheckBlockMapSignature(path, text, signer, error)) return false;
    // Nothing of an earlier map may linger in fields this file does not set. From here on a
    // failure leaves `map` partly filled, so it is to be used only after true. The signer waits in
    // a local until the reset and the parse are over.
    map = BlockMap{};
    if (!ParseBlockMapXml(text, map, error)) return false;
    map.signer = signer;

    if (map.versionMajor < 1 || map.versionMajor > 2)
        return Fail(error, "its version " + map.version + " is not 1.x or 2.x");
    // 1.4 is laid out as 2.0: a ChecksumType and BmapFileChecksum. Before
    // it every checksum is a SHA-1, and from 1.3 on the file carries its own.
    const bool typed = map.versionMajor > 1 || map.versionMinor >= 4;
    // Overrides whatever the parser left there, so the length checks and the digest below take the
    // SHA-1 form for these versions.
    if (!typed) map.checksumType = "sha1";
    if (!RangeDigest::Known(map.checksumType))
        return Fail(error, "its ChecksumType \"" + map.checksumType + "\" is not sha1 or sha256");
    // Version 2.0 is checked by bmapFileChecksum and 1.3 by bmapFileSha1; 1.2 has no checksum of
    // its own, so `own` is null and the check is passed over.
    const std::string* own = typed ? &map.bmapFileChecksum : map.versionMinor == 3 ? &map.bmapFileSha1 : nullptr;
    if (own) {
        const std::string name = typed ? "BmapFileChecksum" : "BmapFileSHA1";
        // A missing value is empty and fails on its length, so the search in FileChecksum gets a
        // non-empty string.
        if (!IsHex(*own, HexLength(map.checksumType))) return Fail(error, "its " + name + " is missing or malformed");
        // Only the comparison uses lower case, to match RangeDigest::Final; FileChecksum gets the
        // value as the file spells it, or it would not find it there.
        if (FileChecksum(text, *own, map.checksumType) != Lower(*own))
            return Fail(error, "its " + name + " does not match the file");
    }
    // Zero is ruled out before the divisions below and before RangeLength relies on the size.
    if (map.blockSize == 0 || map.blockSize % 512 != 0)
        return Fail(error, "its BlockSize is not a whole number of 512-byte sectors");
    // Every offset of the image must be one a file or drive can have.
    if (map.imageSize > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return Fail(error, "its ImageSize " + std::to_string(map.imageSize) + " is larger than any drive");
    // Rounded up without forming ImageSize + BlockSize - 1.
    const uint64_t blocks = map.imageSize / map.blockSize + (map.imageSize % map.blockSize != 0 ? 1 : 0);
    // 10000 bytes in blocks of 4096 are 2 whole blocks and 1808 bytes over, so 3. An image of 0
    // bytes has 0 blocks, and the loop below then refuses any range.
    if (map.blocksCount != blocks) return Fail(error, "its BlocksCount does not fit its ImageSize and BlockSize");

    uint64_t mapped = 0;
    for (size_t i = 0; i < map.ranges.size(); ++i) {
        const BlockRange& range = map.ranges[i];
        if (range.first > range.last) return Fail(error, "its range " + RangeText(range) + " runs backwards");
        if (range.last >= map.blocksCount)
            return Fail(error, "its range " + RangeText(range) + " lies outside the image");
        // Ranges may touch but not share a block: after 0-3, 4-5 passes and 3-5 is refused.
        if (i > 0 && range.first <= map.ranges[i - 1].last)
            return Fail(error, "its range " + RangeText(range) + " is out of order or overlaps " +
                                   RangeText(map.ranges[i - 1]));
        // A range may come without a checksum; one that is given must be one.
        if (!range.checksum.empty() && !IsHex(range.checksum, HexLength(map.checksumType)))
            return Fail(error, "its range " + RangeText(range) + " has no valid checksum");
        // Cannot wrap: the range runs forwards, and ranges that are disjoint and inside the image
        // add up to no more than BlocksCount.
        mapped += range.last - range.first + 1;
    }
    // One range without a checksum makes this false for the whole map. A map with no ranges at all
    // gets true.
    map.rangeChecksums = std::all_of(map.ranges.begin(), map.ranges.end(),
                                     [](const BlockRange& range) { return !range.checksum.empty(); });
    if (mapped != map.mappedBlocksCount)
        return Fail(error, "its MappedBlocksCount is not the number of blocks in its ranges");
    return true;
}

bool CheckBlockMapSize(const BlockMap& map, uint64_t imageSize, std::string& error) {
    if (map.imageSize == imageSize) return true;
    return Fail(error, "its ImageSize " + std::to_string(map.imageSize) + " is not the image's size " +
                           std::to_string(imageSize));
}

// `hash` points at one of the two members beside it, so a State must stay where it was made;
// RangeDigest holds it by pointer and cannot be copied.
struct RangeDigest::State {
    CryptoPP::SHA1 sha1;
    CryptoPP::SHA256 sha256;
    CryptoPP::HashTransformation* hash = nullptr;
};

// Does not refuse an unknown type but takes SHA-256 for it, so callers with a type from outside
// ask Known first.
RangeDigest::RangeDigest(const std::string& checksumType) : state_(std::make_unique<State>()) {
    state_->hash = checksumType == "sha1" ? static_cast<CryptoPP::HashTransformation*>(&state_->sha1)
                                          : static_cast<CryptoPP::HashTransformation*>(&state_->sha256);
}

// Defined here because unique_ptr can delete a State only where the type is complete.
RangeDigest::~RangeDigest() = default;

bool RangeDigest::Known(const std::string& checksumType) {
    return checksumType == "sha1" || checksumType == "sha256";
}

void RangeDigest::Update(const uint8_t* data, size_t length) { state_->hash->Update(data, length); }

std::string RangeDigest::Final() {
    // Sized for the longer digest; a SHA-1 fills the first 20 bytes, and the loop stops at
    // DigestSize.
    uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
    const unsigned size = state_->hash->DigestSize();
    state_->hash->Final(digest);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (unsigned i = 0; i < size; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

// The arguments are not checked: `blockSize` must not be 0, each range must run forwards, and the
// ranges go out in the order given, which must be ascending for ReadBlockMapText to accept the
// result.
std::string BlockMapText(uint64_t imageSize, uint32_t blockSize, const std::vector<BlockRange>& ranges,
                         bool unmappedFreeSpace) {
    uint64_t mapped = 0;
    for (const BlockRange& range : ranges) mapped += range.last - range.first + 1;
    const uint64_t blocks = imageSize / blockSize + (imageSize % blockSize != 0 ? 1 : 0);
    // As long as a SHA-256 in hex, so putting in the real value later moves no other byte.
    const std::string zeros(64, '0');
    std::string text;
    text += "<?xml version=\"1.0\" ?>\n";
    if (unmappedFreeSpace)
        text += "<!-- The blocks of the image that hold data by the drive's own layout, zeros or not; the others are "
                "free space of its file systems. -->\n";
    else
        text += "<!-- The blocks of the image that hold data; the others are all zeros. -->\n";
    text += "<bmap version=\"2.0\">\n";
    text += "    <ImageSize> " + std::to_string(imageSize) + " </ImageSize>\n";
    text += "    <BlockSize> " + std::to_string(blockSize) + " </BlockSize>\n";
    text += "    <BlocksCount> " + std::to_string(blocks) + " </BlocksCount>\n";
    text += "    <MappedBlocksCount> " + std::to_string(mapped) + " </MappedBlocksCount>\n";
    text += "    <ChecksumType> sha256 </ChecksumType>\n";
    if (unmappedFreeSpace) text += "    <UnmappedBlocks> free space </UnmappedBlocks>\n";
    text += "    <BmapFileChecksum> " + zeros + " </BmapFileChecksum>\n";
    text += "    <BlockMap>\n";
    for (const BlockRange& range : ranges)
        text += "        <Range chksum=\"" + range.checksum + "\"> " + RangeText(range) + " </Range>\n";
    text += "    </BlockMap>\n";
    text += "</bmap>\n";
    // The file's checksum over the text with zeros in its place.
    RangeDigest digest("sha256");
    digest.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const std::string checksum = digest.Final();
    // The first run of 64 zeros is the placeholder, as it stands before the ranges and their
    // checksums.
    text.replace(text.find(zeros), zeros.size(), checksum);
    return text;
}

bool WriteFileWhole(const std::string& path, const std::string& text) {
    // In the same folder as `path`, because a rename replaces a file in one step only within one
    // file system.
    std::string temporary = path + ".XXXXXX";
    const int fd = platform::UserMakeTemporary(temporary, O_CLOEXEC);
    if (fd < 0) return false;
    auto fail = [&] {
        // close and unlink may overwrite errno, and the caller is to see the error that caused the
        // failure.
        const int error = errno;
        ::close(fd);
        platform::UserUnlink(temporary);
        errno = error;
        return false;
    };
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write of 0 bytes sets no errno, and trying again could loop forever.
            if (put == 0) errno = ENOSPC;
            return fail();
        }
        done += static_cast<size_t>(put);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail();
    // Does not go through `fail`, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        platform::UserUnlink(temporary);
        errno = error;
        return false;
    }
    if (!platform::UserRename(temporary, path)) {
        const int error = errno;
        platform::UserUnlink(temporary);
        errno = error;
        return false;
    }
    // Comes after the rename because it is the new folder entry that has to reach the disk; its
    // outcome does not alter the result.
    platform::SyncFolderOf(path);
    return true;
}

}  // namespace tarnwick
