// The one copy loop of a write: the image's pieces, in order, from a block
// source (the image file, or the run's decoded ring) to the drive, the
// image's first block last. A whole image is one range; a block map gives
// its own ranges, and the drive's bytes outside them stay as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "drives/DriveTable.h"
#include "image/BlockMap.h"
#include "image/DecodedImage.h"
#include "jobs/frame/BlockTransfer.h"

namespace tarnwick {

// A span of image data within one 1 MiB block of it: the unit of the
// decoded ring, and of the first block that is written last.
struct ImagePiece {
    uint64_t offset;  // in the image data, and on the drive
    uint32_t length;
};

// The pieces to copy in image order, walked one at a time and never listed
// (a map may claim more pieces than memory could hold).
class ImagePieces {
public:
    // The whole image: [0, size); UnknownSize runs on until the source ends.
    static constexpr uint64_t UnknownSize = UINT64_MAX;
    static ImagePieces Whole(uint64_t size) { return ImagePieces(nullptr, size); }
    static ImagePieces Mapped(const BlockMap& map) { return ImagePieces(&map, 0); }

    bool AtEnd() const { return range_ == RangeCount(); }
    bool InFirstBlock() const { return !AtEnd() && piece_.offset < BlockSize; }
    const ImagePiece& Piece() const { return piece_; }
    void Next() {
        offset_ += piece_.length;
        Settle();
    }
    // On to the first piece past the first block (the ranges being in order,
    // those of the first block come first).
    void SkipFirstBlock() {
        while (InFirstBlock()) Next();
    }

private:
    ImagePieces(const BlockMap* map, uint64_t size) : map_(map), size_(size) { Settle(); }
    size_t RangeCount() const { return map_ ? map_->ranges.size() : 1; }
    void Settle();

    const BlockMap* map_;  // null: the whole image
    uint64_t size_;
    size_t range_ = 0;
    bool entered_ = false;
    uint64_t offset_ = 0;
    uint64_t end_ = 0;
    ImagePiece piece_{0, 0};
};

// A drive's hold on the decoded image of its run: its reader, left when the
// drive's write pass ends, however it ends.
struct DecodedSource {
    std::shared_ptr<DecodedImage> image;
    int reader = -1;
    bool left = false;
    // The image's end must be read, the last mapped piece notwithstanding:
    // its SHA-256 is checked there.
    bool readToEnd = false;
    void Leave() {
        if (!left) image->Leave(reader);
        left = true;
    }
    bool SizeStated() const { return image->StatedDataSize().has_value(); }
};

// Where the bytes of the pieces come from.
class BlockSource {
public:
    virtual ~BlockSource() = default;

    enum class Fetched { Data, End, Failed };
    // The bytes of `piece` (past the first block, in order): `length` of
    // them at `data`, fewer than the piece's only where the image ends in
    // it. End: the image ended before the piece. Failed: the record says why.
    virtual Fetched Fetch(DriveRecord& drive, const ImagePiece& piece, const uint8_t*& data, uint32_t& length) = 0;
    // The pass past the first block is over, every piece copied
    // (`reachedEnd`: the image's end was seen): true when the image is whole
    // as far as the source can tell; else the record says why.
    virtual bool Finish(DriveRecord& drive, bool reachedEnd) = 0;
    // The pass past the first block has ended, however it ended.
    virtual void EndPass() {}
    // The bytes of a piece of the first block, for the write that comes last.
    virtual bool FetchFirst(DriveRecord& drive, const ImagePiece& piece, const uint8_t*& data, uint32_t& length) = 0;
    // The image side's progress once `counted` bytes of it are on the drive.
    virtual uint64_t Progress(uint64_t counted) const { return counted; }
    // The drive ends before the image does.
    virtual void DriveTooSmall(DriveRecord& drive);
};

// The image file of the record (imageHandle), read into the worker's
// buffer; its data begins behind the header where it has one.
class FileBlocks final : public BlockSource {
public:
    FileBlocks(void* buffer, uint64_t base) : buffer_(static_cast<uint8_t*>(buffer)), base_(base) {}
    Fetched Fetch(DriveRecord& drive, const ImagePiece& piece, const uint8_t*& data, uint32_t& length) override;
    bool Finish(DriveRecord&, bool) override { return true; }
    bool FetchFirst(DriveRecord& drive, const ImagePiece& piece, const uint8_t*& data, uint32_t& length) override;

private:
    bool Read(DriveRecord& drive, const ImagePiece& piece);
    uint8_t* buffer_;
    uint64_t base_;
};

// The run's decoded image, the blocks of the pieces in order, each from the
// ring or, for a drive that has fallen behind it, from the spill file into
// a buffer of its own. With a map the blocks without a mapped piece are
// passed over, and the image left after the last piece where the container
// states the size, else waited for to its end, which must be the map's
// ImageSize.
class DecodedBlocks final : public BlockSource {
public:
    DecodedBlocks(DecodedSource& source, const BlockMap* map, const std::string& mapPath)
        : source_(source), map_(map), mapPath_(mapPath), own_(DecodedImage::RingBlockSize) {}
    ~DecodedBlocks() override { ReleaseHeld(); }
    Fetched Fetch(DriveRecord& drive, const ImagePiece& piece, const uint8_t*& data, uint32_t& length) override;
    bool Finish(DriveRecord& drive, bool reachedEnd) override;
    void EndPass() override;
    bool FetchFirst(DriveRecord& drive, const ImagePiece& piece, const uint8_t*& data, uint32_t& length) override;
    uint64_t Progress(uint64_t counted) const override;
    void DriveTooSmall(DriveRecord& drive) override;

private:
    // Block `index` of the image; false with `next` saying why not.
    bool AcquireAt(DriveRecord& drive, uint64_t index, Fetched& next);
    // Where the image ends, past the blocks this drive needs.
    bool AwaitEnd(DriveRecord& drive);
    void ReleaseHeld();

    DecodedSource& source_;
    const BlockMap* map_;
    const std::string& mapPath_;
    platform::PageBuffer own_;  // blocks read back from the spill file
    uint64_t index_ = 0;  // the block held, when held_
    bool held_ = false;
    DecodedImage::Block block_;
};

// Copies the image's pieces to the drive: the start zeroed first (the whole
// first MiB for a whole image, the first block's mapped pieces with a map),
// then every piece past the first block in order, then, on every way out,
// the first block's pieces. True when every piece is on the drive; else the
// record says why. `map` null: the whole image, `size` bytes of it (or
// ImagePieces::UnknownSize). `buffer` is the worker's page-aligned block.
bool CopyImage(DriveRecord& drive, BlockSource& source, const BlockMap* map, uint64_t size, void* buffer);

// A failed write to the drive: a drive that has gone says so.
void WriteFailed(DriveRecord& drive, int error);

// The image's data of `drive` was corrupt where the decoder failed.
void DecodedImageCorrupt(DriveRecord& drive, const DecodedSource& source);

}  // namespace tarnwick
