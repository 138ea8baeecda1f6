/*
 * Keeps two decisions about each copied block apart: whether its bytes are written to the file,
 * and whether it joins a checksummed range of the map. The constructor probes the file for holes,
 * Place takes the data in ascending order and hands runs to the caller's writer, and Finish closes
 * the last range and sets the size. The order matters because the cursor into the free spans and
 * the open range only move forward.
 */
#include "jobs/create/SparseImage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarnwick {

namespace {

constexpr uint64_t ProbeBytes = 2u << 20;

// `length` may be at most MapBlockSize, the size of the table compared against.
bool AllZeros(const uint8_t* data, size_t length) {
    static const uint8_t zeros[SparseImage::MapBlockSize] = {};
    return std::memcmp(data, zeros, length) == 0;
}

}  // namespace

SparseImage::SparseImage(int fd, uint64_t dataBase, uint64_t dataSize, std::vector<BlockSpan> free)
    : fd_(fd), dataBase_(dataBase), free_(std::move(free)) {
    // A file system makes holes when a file grown by a truncation takes no
    // room for the new bytes. The copy writes over the probe's bytes, and
    // Finish sets the final size.
    const uint64_t probe = std::min(ProbeBytes, dataSize);
    struct stat before {};
    struct stat after {};
    if (probe < 2 * MapBlockSize || ::fstat(fd, &before) != 0) return;
    // This sets the file's length outright, so it has to come before any data is placed.
    if (::ftruncate(fd, static_cast<off_t>(dataBase + probe)) != 0 || ::fstat(fd, &after) != 0) return;
    // st_blocks counts units of 512 bytes. For a 2 MiB probe, 2047 new units still pass as a hole,
    // while 2048 (1 MiB) do not.
    holes_ = static_cast<uint64_t>(after.st_blocks - before.st_blocks) * 512 < probe / 2;
}

SparseImage::~SparseImage() = default;

void SparseImage::CloseRange() {
    if (!open_) return;
    current_.checksum = digest_.Final();
    ranges_.push_back(current_);
    open_ = false;
}

// Blocks must be asked in ascending order, as skipped spans are not revisited. With spans 2-3 and
// 8-9, block 5 passes the first and lies before the second, so it is not free.
bool SparseImage::Free(uint64_t block) {
    while (nextFree_ < free_.size() && free_[nextFree_].last < block) ++nextFree_;
    return nextFree_ < free_.size() && free_[nextFree_].first <= block;
}

uint32_t SparseImage::Place(const uint8_t* data, uint32_t length, uint64_t offset, const WriteRun& write) {
    // Which blocks the map takes, and which hold zeros the file need not.
    uint32_t runStart = 0;
    bool inRun = false;
    uint32_t placed = 0;
    // Writes the pending run up to `end`. A short write leaves `placed` at the last byte reached,
    // which Place then returns.
    auto flush = [&](uint32_t end) {
        if (!inRun) return true;
        inRun = false;
        const uint32_t wanted = end - runStart;
        const uint32_t wrote = write(data + runStart, wanted, offset + runStart);
        placed = runStart + wrote;
        return wrote == wanted;
    };
    for (uint32_t at = 0; at < length; at += MapBlockSize) {
        const uint32_t piece = std::min(MapBlockSize, length - at);
        const uint64_t block = (offset + at) / MapBlockSize;
        const bool zeros = AllZeros(data + at, piece);
        if (Free(block)) {
            CloseRange();
        } else {
            if (open_ && current_.last + 1 != block) CloseRange();
            if (!open_) {
                current_ = {block, block, {}};
                open_ = true;
            }
            current_.last = block;
            // Zeros are digested even when they become a hole, because a hole reads back as zeros.
            digest_.Update(data + at, piece);
        }
        if (zeros && holes_) {
            if (!flush(at)) return placed;
            placed = at + piece;
            holeBytes_ += piece;
            continue;
        }
        if (!inRun) {
            inRun = true;
            runStart = at;
        }
    }
    if (!flush(length)) return placed;
    return length;
}

bool SparseImage::Finish(uint64_t dataSize) {
    CloseRange();
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return false;
    const uint64_t size = dataBase_ + dataSize;
    // The size differs when the data ended in a hole or stopped short of the probe.
    if (static_cast<uint64_t>(info.st_size) == size) return true;
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

}  // namespace tarnwick
