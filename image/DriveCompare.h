// The byte-for-byte comparison of a written drive with the image: the drive
// read back past the page cache, a few blocks ahead on a thread of its own
// so that the drive is never idle while a block is compared, each block
// compared with the same bytes of the image, taken from a block source.
#pragma once

#include <cstdint>
#include <memory>

#include "drives/DriveTable.h"
#include "image/BlockMap.h"

namespace tarnwick {

// The size of every read of a verification.
inline constexpr uint32_t VerifyBlockSize = 1048576;

// The image side of a comparison: the image's data, block by block.
class ImageBlocks {
public:
    virtual ~ImageBlocks() = default;
    // Up to `length` bytes (at most VerifyBlockSize) of the image's data
    // from `offset`, offsets increasing from call to call; they stay at
    // `data` until the next call. `length` becomes the bytes there are,
    // fewer only where the image ends. False with `error` (an errno) when
    // they cannot be had.
    virtual bool Read(uint64_t offset, uint32_t& length, const uint8_t*& data, int& error) = 0;
    // The image file's offset of data byte `offset`, for a failure's line.
    virtual uint64_t FileOffset(uint64_t offset) const { return offset; }
    // After a Read that gave false: the bytes asked for are no longer kept
    // anywhere (nothing failed, the image's bytes are gone), so the drive
    // cannot be compared with them and is to be verified another way.
    virtual bool NoLongerKept() const { return false; }
};

// The image file, read through the page cache (where the write's copy
// left it) at explicit offsets behind `base` (the header's 512 bytes, or 0).
class FileImageBlocks final : public ImageBlocks {
public:
    FileImageBlocks(int fd, uint64_t base);
    ~FileImageBlocks() override;
    bool Ok() const;
    bool Read(uint64_t offset, uint32_t& length, const uint8_t*& data, int& error) override;
    uint64_t FileOffset(uint64_t offset) const override { return base_ + offset; }

private:
    int fd_;
    uint64_t base_;
    struct Buffer;
    std::unique_ptr<Buffer> buffer_;
};

// A span of the data to compare: the whole image is one, a block map gives
// one per range.
struct CompareSpan {
    uint64_t offset;
    uint64_t length;
};

// The spans of one comparison, handed out in order (never listed: a map
// may claim more ranges than a copy of them would be worth).
class CompareSpans {
public:
    virtual ~CompareSpans() = default;
    virtual size_t Count() const = 0;
    virtual CompareSpan At(size_t index) const = 0;
};

// The ranges of a block map, as spans.
class MapSpans final : public CompareSpans {
public:
    explicit MapSpans(const BlockMap& map) : map_(map) {}
    size_t Count() const override { return map_.ranges.size(); }
    CompareSpan At(size_t index) const override {
        const BlockRange& range = map_.ranges[index];
        return {map_.RangeStart(range), map_.RangeLength(range)};
    }

private:
    const BlockMap& map_;
};

struct CompareOutcome {
    enum Kind { Equal, Differs, DriveReadFailed, ImageReadFailed, Aborted, NoMemory, ImageGone };
    Kind kind = Equal;
    uint64_t offset = 0;  // the first byte that differs, or the failed read's offset (of the data, for ImageGone)
    int error = 0;        // errno of a failed read or allocation
};

// The drive of `drive` (driveHandle, O_DIRECT for the length of the
// comparison, given back as it came) read span after span and compared
// with `image`. Spans are compared in order; Compare(index) ends where the
// span differs or a read fails, and stops at an abort of the run (checked
// between blocks). driveBytes and imageBytes count what was compared.
class DriveComparison {
public:
    DriveComparison(DriveRecord& drive, ImageBlocks& image, const CompareSpans& spans);
    ~DriveComparison();
    DriveComparison(const DriveComparison&) = delete;
    DriveComparison& operator=(const DriveComparison&) = delete;

    // Compares span `index`, the next in order.
    CompareOutcome Compare(size_t index);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick
