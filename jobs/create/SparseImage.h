// The data of a created image kept sparse, and its block map: two things
// kept apart. Blocks of MapBlockSize bytes that are all zeros are not
// written: the file keeps a hole there (its size set at the end), where its
// file system makes holes; where it does not, the zeros are written. The map
// is what must reach a drive: every block but those the drive's file systems
// leave free (given before the copy), zeros or not, goes into its ranges
// with their SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/BlockMap.h"
#include "jobs/create/DriveMap.h"

namespace tarnwick {

class SparseImage {
public:
    static constexpr uint32_t MapBlockSize = 4096;

    // `fd` is the image file with its header written; the data begins at
    // `dataBase`. Probes, over at most `dataSize` bytes, whether the file
    // system makes holes. `free`: the blocks left out of the map, ascending.
    SparseImage(int fd, uint64_t dataBase, uint64_t dataSize, std::vector<BlockSpan> free);
    ~SparseImage();
    SparseImage(const SparseImage&) = delete;
    SparseImage& operator=(const SparseImage&) = delete;

    bool MakesHoles() const { return holes_; }

    // Writes `length` bytes at data offset `offset` (each call following
    // the last, offsets on MapBlockSize boundaries) by calling `write`
    // (data, length, data offset; the bytes it wrote) for each run that is
    // not zeros, or once for all of it without holes, and adds its blocks
    // that are not free to the map. Returns the bytes placed: `length`, or
    // less where a write fell short.
    using WriteRun = std::function<uint32_t(const uint8_t* data, uint32_t length, uint64_t offset)>;
    uint32_t Place(const uint8_t* data, uint32_t length, uint64_t offset, const WriteRun& write);

    // The file's final size (dataBase + `dataSize`), so that holes at the end
    // count. False with errno.
    bool Finish(uint64_t dataSize);

    // The ranges of blocks that hold data, with their checksums, once
    // Finish has closed the last.
    const std::vector<BlockRange>& Ranges() const { return ranges_; }
    uint64_t HoleBytes() const { return holeBytes_; }

private:
    void CloseRange();
    bool Free(uint64_t block);

    int fd_;
    uint64_t dataBase_;
    bool holes_ = false;
    RangeDigest digest_{"sha256"};
    bool open_ = false;
    BlockRange current_;
    std::vector<BlockRange> ranges_;
    uint64_t holeBytes_ = 0;
    std::vector<BlockSpan> free_;
    size_t nextFree_ = 0;  // the first span of free_ that does not end before the block at hand
};

}  // namespace tarnwick
