/*
 * Gives verification the decoded image as plain bytes at any offset and checksums the ranges of a
 * block map from them. DecodedImageBlocks holds one ring block at a time for a reader and hands
 * out pointers into it, or into a joining buffer when a request crosses blocks. DecodedImageChecks
 * keeps the range checksums it has computed, so drives sharing it decode and digest a range once.
 * TakeReader must have succeeded before MapRange can work, and failures end up on the drive's
 * record.
 */
#include "image/DecodedCompare.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/ProcessState.h"
#include "image/BlockMap.h"
#include "image/ImageHeader.h"
#include "log/Log.h"

namespace tarnwick {

namespace {

constexpr uint64_t NoBlock = UINT64_MAX;

}  // namespace

// Both buffers are allocated here and may fail, so Ok must be asked before Read. The joining
// buffer holds VerifyBlockSize bytes, which is why Read caps its length to that.
DecodedImageBlocks::DecodedImageBlocks(DecodedImage& image, int reader)
    : image_(image), reader_(reader), base_(image.HasHeader() ? ImageHeaderSize : 0),
      own_(DecodedImage::RingBlockSize), joined_(VerifyBlockSize) {}

DecodedImageBlocks::~DecodedImageBlocks() { Let(); }

bool DecodedImageBlocks::Ok() const { return static_cast<bool>(own_) && static_cast<bool>(joined_); }

void DecodedImageBlocks::Let() {
    if (held_ != NoBlock) image_.Release(reader_, held_);
    held_ = NoBlock;
}

DecodedImage::Next DecodedImageBlocks::Hold(uint64_t index) {
    if (held_ == index) return DecodedImage::Next::Ready;
    // The old block is released before the next is acquired, so a reader never holds two. If
    // Acquire then fails, held_ stays NoBlock and nothing is released twice.
    Let();
    const DecodedImage::Next next = image_.Acquire(reader_, index, block_, static_cast<uint8_t*>(own_.Data()));
    if (next == DecodedImage::Next::Ready) held_ = index;
    if (next == DecodedImage::Next::Gone) {
        gone_ = true;
        goneError_ = block_.error;
    }
    return next;
}

// On success `length` may come back shorter, or 0 when `offset` is at the image's end. `data`
// stays good only until the next Read or the end of this object, since it points into the held
// block or the joining buffer.
bool DecodedImageBlocks::Read(uint64_t offset, uint32_t& length, const uint8_t*& data, int& error) {
    constexpr uint64_t Size = DecodedImage::RingBlockSize;
    length = std::min(length, VerifyBlockSize);
    auto* joined = static_cast<uint8_t*>(joined_.Data());
    uint32_t done = 0;
    while (done < length) {
        const uint64_t position = offset + done;
        const uint64_t index = position / Size;
        const uint32_t within = static_cast<uint32_t>(position % Size);
        const DecodedImage::Next next = Hold(index);
        if (next == DecodedImage::Next::End) break;
        if (next != DecodedImage::Next::Ready) {
            error = next == DecodedImage::Next::Gone ? (block_.error ? block_.error : ENODATA)
                    : next == DecodedImage::Next::Aborted ? ECANCELED
                                                          : EIO;
            return false;
        }
        if (within >= block_.length) break;  // the image ends inside this block
        // A request of 300 bytes starting 100 before a block's end takes 100 here, then 200 from
        // the start of the next block, joined by the copy below.
        const uint32_t take = std::min(length - done, block_.length - within);
        const bool last = block_.length < Size;  // the image ends with this block
        if (done == 0 && (take == length || last)) {
            // Inside one block: its bytes are handed as they are.
            data = block_.data + within;
            length = take;
            return true;
        }
        std::memcpy(joined + done, block_.data + within, take);
        done += take;
        if (last) break;
    }
    length = done;
    data = joined;
    return true;
}

DecodedImageChecks::DecodedImageChecks(std::shared_ptr<DecodedImage> image, std::shared_ptr<const BlockMap> map)
    : image_(std::move(image)), map_(std::move(map)) {}

DecodedImageChecks::~DecodedImageChecks() = default;

void DecodedImageChecks::TakeReader() {
    if (reader_ >= 0 || !map_) return;
    reader_ = image_->AddReader();
    // It reads only what the decoder has already passed: it never holds
    // the decoder back.
    image_->Leave(reader_);
}

bool DecodedImageChecks::WholeImage(DriveRecord& drive, ImageDigests& digests) {
    if (image_->Digests(digests.md5Text, digests.sha1Text, digests.byteSum)) return true;
    // Not taken: their pipeline could not be had.
    LogWrite(LogNormal, "Error: Insufficient memory - failed to allocate block size of %d.",
             static_cast<int>(VerifyBlockSize));
    drive.SetStatus(DriveStatus::Failed, "Memory Allocate Error.");
    return false;
}

bool DecodedImageChecks::MapRange(DriveRecord& drive, size_t index, std::string& checksum) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reader_ < 0) {
        VerifyOutOfMemory(drive, ENOMEM);
        return false;
    }
    // Ranges are digested in map order: asking for index 2 first computes 0, 1 and 2, and a later
    // call for 1 returns at once. The lock is held throughout, so a second drive waits for the
    // result.
    if (index < ranges_.size()) {
        checksum = ranges_[index];
        return true;
    }
    DecodedImageBlocks blocks(*image_, reader_);
    if (!blocks.Ok()) {
        VerifyOutOfMemory(drive, ENOMEM);
        return false;
    }
    while (ranges_.size() <= index) {
        const BlockRange& range = map_->ranges[ranges_.size()];
        const uint64_t start = map_->RangeStart(range);
        const uint64_t length = map_->RangeLength(range);
        RangeDigest digest(map_->checksumType);
        for (uint64_t done = 0; done < length;) {
            if (runState.load() == RunState::Aborting) {
                AbortedByUser(drive, "User abort.");
                return false;
            }
            uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(VerifyBlockSize, length - done));
            const uint8_t* data = nullptr;
            int error = 0;
            // A range reaching past the image's end gives want 0 with no error, which is reported
            // as ENODATA; without this test the loop would never advance.
            if (!blocks.Read(start + done, want, data, error) || want == 0) {
                // An abort can arrive while Read waits, and must not be reported as an image
                // failure.
                if (runState.load() == RunState::Aborting) {
                    AbortedByUser(drive, "User abort.");
                } else {
                    ImageReadFailed(drive, error ? error : ENODATA, blocks.FileOffset(start + done));
                }
                return false;
            }
            digest.Update(data, want);
            done += want;
        }
        // Only a finished range is kept; after a failure the next call starts that range again
        // from its first byte.
        ranges_.push_back(digest.Final());
    }
    checksum = ranges_[index];
    return true;
}

}  // namespace tarnwick
