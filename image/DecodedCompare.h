// A compressed image's side of a drive's comparison: the run's decoded
// image read again, block by block, from its ring while a block is still
// there and from its spill file once the ring has moved on; and what the
// run knows of the image once for all its drives: the digests its decoder
// took while decoding, and each range of a block map's checksum as the
// decoded image holds it (taken once, by the first drive that asks).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image/DecodedImage.h"
#include "image/DriveCompare.h"
#include "image/Verification.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

struct BlockMap;

// The decoded image's data as the reader `reader` of `image` reads it again
// (KeepForRereading was asked before Start, so that every block stays
// there also for one drive). Any offset may be asked, in any order. A block
// no longer kept (no spill file, or a spill write or read that failed) is
// NoLongerKept.
class DecodedImageBlocks final : public ImageBlocks {
public:
    DecodedImageBlocks(DecodedImage& image, int reader);
    ~DecodedImageBlocks() override;  // lets go of the block it holds
    DecodedImageBlocks(const DecodedImageBlocks&) = delete;
    DecodedImageBlocks& operator=(const DecodedImageBlocks&) = delete;

    bool Ok() const;
    bool Read(uint64_t offset, uint32_t& length, const uint8_t*& data, int& error) override;
    // An offset in the decoded image, its header included.
    uint64_t FileOffset(uint64_t offset) const override { return base_ + offset; }
    bool NoLongerKept() const override { return gone_; }
    // Of a block no longer kept: the errno of the spill read that failed, 0
    // when the block was not kept at all.
    int GoneError() const { return goneError_; }

private:
    // Holds block `index`: Ready, End (the image ended before it), or
    // false-making outcomes (with `error`).
    DecodedImage::Next Hold(uint64_t index);
    void Let();

    DecodedImage& image_;
    const int reader_;
    const uint64_t base_;
    platform::PageBuffer own_;     // a block read from the spill file, or copied out of the ring
    platform::PageBuffer joined_;  // the bytes of a read across two blocks
    uint64_t held_ = UINT64_MAX;
    DecodedImage::Block block_;
    bool gone_ = false;
    int goneError_ = 0;
};

// The run's checks of a decoded image. The whole image's digests are the
// decoder's (DecodedImage::Start with digests); a map's ranges are hashed
// from the decoded image once, in order, as far as the drives ask.
class DecodedImageChecks final : public RunImageChecks {
public:
    DecodedImageChecks(std::shared_ptr<DecodedImage> image, std::shared_ptr<const BlockMap> map);
    ~DecodedImageChecks() override;

    // Before the image's Start, where a drive is to be verified by the map:
    // the reader of the ranges' own reads.
    void TakeReader();

    bool WholeImage(DriveRecord& drive, ImageDigests& digests) override;
    bool MapRange(DriveRecord& drive, size_t index, std::string& checksum) override;

private:
    const std::shared_ptr<DecodedImage> image_;
    const std::shared_ptr<const BlockMap> map_;
    int reader_ = -1;
    std::mutex mutex_;
    std::vector<std::string> ranges_;  // the checksums taken, in the map's order
};

}  // namespace tarnwick
