// Block maps (.bmap files, versions 1.x and 2.x): which blocks of an image
// hold data, with a checksum for each range of them. A write with a map
// writes and verifies only the mapped ranges; a create writes one beside
// every image it makes. The XML is read by BlockMapXml (Qt's stream
// reader); this side is free of Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/xml/BlockMapXml.h"

namespace tarnwick {

// The versions read: 1.0 (no checksums), 1.1 and 1.2 (a SHA-1 for each
// range), 1.3 (and BmapFileSHA1, the file's own SHA-1), 1.4 and 2.x (a
// ChecksumType, a chksum for each range and BmapFileChecksum). Maps of any
// version may leave the ranges without checksums (made so on purpose); the
// write then verifies against the image itself.
struct BlockMap : BlockMapFields {
    // Every range carries a checksum (else the image is the reference).
    bool rangeChecksums = false;
    // Who signed the map, "NAME <email> (KEYID)"; empty for a map without
    // a signature.
    std::string signer;

    // Byte offset and length of a range in the image (the last block cut
    // at ImageSize), for a map ReadBlockMap accepted: every range starts
    // inside the image, so neither wraps.
    uint64_t RangeStart(const BlockRange& range) const { return range.first * blockSize; }
    uint64_t RangeLength(const BlockRange& range) const;
    // The bytes of every mapped range.
    uint64_t MappedBytes() const;
};

// The map that belongs to an image: IMAGE.bmap, else the name without its
// compression suffix (.gz .xz .zst .bz2 .zip) plus .bmap. Empty when there
// is none. Only a regular file (or a link to one) is a map; a name of the
// map's that is there as anything else (a FIFO, a folder, a device, a link
// to one or to nothing) is put in `notRegular`, where given, and passed
// over. Nothing is opened.
std::string FindBlockMap(const std::string& imagePath, std::vector<std::string>* notRegular = nullptr);

// The map a create job writes beside IMAGE.
std::string BlockMapPathFor(const std::string& imagePath);

// Reads and checks `path` on its own: its signature where it has one (a
// clear-signed map, or MAP.asc or MAP.sig beside it, checked against the
// user's keyring; see BlockMapSignature), the XML, the version, the counts,
// the file's own checksum of its version (hex in either case), an ImageSize
// a file offset can reach, and the ranges (in order, not overlapping, inside
// the image, each checksum given well-formed). False with `error` naming the
// check that failed ("its BmapFileChecksum does not match the file"). Whether
// the image fits a drive is the write's to check, drive by drive.
bool ReadBlockMap(const std::string& path, BlockMap& map, std::string& error);

// The same for a map whose bytes are `text`, read already (a map fetched
// from an address, or handed over by the window). `path` names a file
// beside which a detached signature is looked for; empty: none is (a
// clear-signed map is checked all the same).
bool ReadBlockMapText(const std::string& path, std::string text, BlockMap& map, std::string& error);

// The map's ImageSize against the size of the image it is used with (the
// data after a header; decompressed). False with `error`.
bool CheckBlockMapSize(const BlockMap& map, uint64_t imageSize, std::string& error);

// A checksum of the map's kind over bytes given in pieces.
class RangeDigest {
public:
    explicit RangeDigest(const std::string& checksumType);  // "sha1" or "sha256"
    ~RangeDigest();
    RangeDigest(const RangeDigest&) = delete;
    RangeDigest& operator=(const RangeDigest&) = delete;
    static bool Known(const std::string& checksumType);
    void Update(const uint8_t* data, size_t length);
    // Lower-case hex of what was given since the last Final; starts afresh.
    std::string Final();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A version 2.0 sha256 map of `imageSize` bytes in `blockSize` blocks with
// `ranges` mapped, as the text of the file, its own checksum filled in. With
// `unmappedFreeSpace` it carries an element of its own (<UnmappedBlocks>,
// which other tools pass over) saying the blocks left out are free space.
std::string BlockMapText(uint64_t imageSize, uint32_t blockSize, const std::vector<BlockRange>& ranges,
                         bool unmappedFreeSpace = false);

// Writes `text` to `path` whole or not at all: a temporary file beside it,
// flushed, renamed over `path`, the folder flushed. False with errno.
bool WriteFileWhole(const std::string& path, const std::string& text);

}  // namespace tarnwick
