// Small pieces the on-disk readers share: little-endian fields, reading a
// long range in bounded pieces, and runs of set bits in an allocation bitmap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "filesystems/UsedBlocks.h"

namespace tarnwick::ondisk {

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Le64(const uint8_t* p) { return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

inline bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The largest piece read at once: what a reader holds in memory for a long
// structure (a FAT, a bitmap) whatever the volume claims.
constexpr size_t kPiece = size_t{1} << 20;

inline UsedBlocks Outcome(UsedBlocksOutcome outcome, std::string fileSystem, std::string reason = {})
{
    UsedBlocks result;
    result.outcome = outcome;
    result.fileSystem = std::move(fileSystem);
    result.reason = std::move(reason);
    return result;
}

// Reads [offset, offset + length) in pieces of at most `piece` bytes (a
// multiple of `align` where the piece is not the last) and hands each to
// `use(bytes, count)` in order. False when a read fails or `use` says stop.
template <typename Use>
bool ReadInPieces(const VolumeRead& read, uint64_t offset, uint64_t length, Use&& use, size_t piece = kPiece)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length, piece)));
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
        if (!read(offset, buffer.data(), n))
            return false;
        if (!use(buffer.data(), n))
            return false;
        offset += n;
        length -= n;
    }
    return true;
}

// Runs of set bits in a bitmap fed piece by piece, bit 0 of the first byte
// standing for unit 0; bits from `units` on are ignored. Calls
// `run(first, count)` for each run, in ascending order.
template <typename Run>
class BitmapRuns {
public:
    BitmapRuns(uint64_t units, Run run) : units_(units), run_(std::move(run)) {}

    void Feed(const uint8_t* bytes, size_t count)
    {
        for (size_t i = 0; i < count && next_ < units_; ++i, next_ += 8) {
            uint8_t b = bytes[i];
            bool open = runStart_ != kNone;
            if (units_ - next_ >= 8 && ((b == 0 && !open) || (b == 0xFF && open)))
                continue;
            for (unsigned bit = 0; bit < 8 && next_ + bit < units_; ++bit) {
                bool set = (b >> bit) & 1;
                if (set && runStart_ == kNone) {
                    runStart_ = next_ + bit;
                } else if (!set && runStart_ != kNone) {
                    run_(runStart_, next_ + bit - runStart_);
                    runStart_ = kNone;
                }
            }
        }
    }

    // Ends the last run at the bitmap's end (or at `units`).
    void Finish()
    {
        if (runStart_ != kNone)
            run_(runStart_, std::min(next_, units_) - runStart_);
        runStart_ = kNone;
    }

private:
    static constexpr uint64_t kNone = ~uint64_t{0};
    uint64_t units_;
    uint64_t next_ = 0;  // the unit of the next byte's bit 0
    uint64_t runStart_ = kNone;
    Run run_;
};

}  // namespace tarnwick::ondisk
