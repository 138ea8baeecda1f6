// The XML of a block map file, read with Qt's stream reader. Only the
// syntax and the fields are taken here; ReadBlockMap checks what they say.
// The header is free of Qt, so that the jobs stay so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick {

// Blocks `first` to `last` (inclusive) of the image, and the checksum of
// their bytes (the last block cut at the image's end), lower-case hex; empty
// where the map gives none.
struct BlockRange {
    uint64_t first = 0;
    uint64_t last = 0;
    std::string checksum;
};

// The fields of a map as its file gives them.
struct BlockMapFields {
    std::string version;  // "2.0"
    int versionMajor = 0;
    int versionMinor = 0;
    uint64_t imageSize = 0;
    uint32_t blockSize = 0;
    uint64_t blocksCount = 0;
    uint64_t mappedBlocksCount = 0;
    std::string checksumType;  // "sha1" or "sha256"
    // The file's own checksums as they stand in it (case kept, for the
    // check that puts zeros in their place); ReadBlockMap uses the one of
    // the map's version.
    std::string bmapFileChecksum;  // 1.4 and 2.x
    std::string bmapFileSha1;      // 1.3
    std::vector<BlockRange> ranges;
    // The map says the blocks it leaves out are free space of the drive's
    // file systems (a map Tarnwick made), not blocks that must be zeros:
    // nothing there is the image's to check.
    bool unmappedFreeSpace = false;
};

// Fills `map` from the text of a .bmap file: the version, the sizes and
// counts, the checksum type and the file's own checksum, and every Range
// ("A-B" or "A", its chksum attribute from 1.4 on, sha1 before) in file order,
// and whether <UnmappedBlocks> says the blocks left out are "free space".
// False with `error` (the element at fault, or the reader's own words and
// line) when the text is no block map.
bool ParseBlockMapXml(const std::string& text, BlockMapFields& map, std::string& error);

}  // namespace tarnwick
