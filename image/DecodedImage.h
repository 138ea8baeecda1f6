// A compressed image decoded once for every drive of a run. One thread
// decodes ahead of the drives into a ring of 1 MiB blocks; each drive's
// worker reads at its own position. Where more than one drive reads, a
// second thread writes every decoded block to a spill file in the cache
// folder (all-zero blocks as holes; the file has no name, so it goes with
// the image on every way out), and a drive that falls behind the ring reads
// its blocks from there: the decoder keeps pace with the fastest drive
// still reading, never the slowest. Where the spill file cannot be made
// (or its thread cannot start), the decoder waits for the slowest drive
// still reading, never for more than the ring holds, as it does once a
// spill write fails or once the next block would leave the cache folder's
// file system with less than its free floor: 256 MiB, or 5 % of the file
// system where that is more, free to any writer (the blocks it keeps for
// root are never touched). A drive that fails or is aborted leaves, so it
// holds no one up.
//
// The decoder thread also keeps the image's first block aside (the drives
// write it last, long after the ring has moved on) and, when asked, takes
// MD5 and SHA-1 of the image as it decodes it, for the verification.
//
// Reading again (a drive compared with the image's bytes after its write):
// KeepForRereading before Start makes the spill file also for one drive; a
// reader, before or after its Leave, may then Acquire any block from block 0
// on, with a buffer of its own, and Release it: one still in the ring is
// handed from there, an older one read from the spill file. A reread never
// holds the decoder back. Without the spill file (KeepsEveryBlock false) an
// older block is Gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image/ImageHeader.h"
#include "image/CompressedImage.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

class DigestPipeline;

class DecodedImage {
public:
    static constexpr size_t RingBlocks = 32;
    static constexpr uint32_t RingBlockSize = 1'048'576;

    // Reads the decoder's first 512 bytes to tell an image with a header,
    // and the first bytes of data behind a header; allocates the ring. Null
    // with `error` (the decoder's reason, or the errno text of a failed
    // allocation) when that fails.
    static std::shared_ptr<DecodedImage> Open(std::unique_ptr<ImageDecoder> decoder, uint64_t compressedSize,
                                              std::string& error);
    ~DecodedImage();
    DecodedImage(const DecodedImage&) = delete;
    DecodedImage& operator=(const DecodedImage&) = delete;

    bool HasHeader() const { return hasHeader_; }
    const ImageHeaderBytes& Header() const { return header_; }
    // The image data's size (less the header) where the container states it.
    std::optional<uint64_t> StatedDataSize() const { return statedDataSize_; }
    uint64_t CompressedSize() const { return compressedSize_; }
    const ImageDecoder& Decoder() const { return *decoder_; }
    // The image ended before its first byte of data (behind its header, if
    // it has one): there is nothing to write.
    bool HoldsNoData() const { return prefixIsAll_ && prefix_.empty(); }

    // A reader for one drive, taken before Start; it begins at block 1 (the
    // first block is kept aside).
    int AddReader();
    // The reader is done: its place no longer holds the decoder back.
    void Leave(int reader);
    // Before Start: every decoded block is kept in the spill file also for a
    // run of one drive, for reading the image again.
    void KeepForRereading();

    // Kept for drives that come later (a station's sticks): before Start,
    // a reader that wants no block but keeps the decoder going to the
    // image's end while no drive reads; Leave it to let the decoder stop.
    int AddKeeper();
    // After Start: a reader for a drive that comes late, at block 1, where
    // every block decoded so far is still kept (the ring, the spill file)
    // and the image is neither failed nor stopped; else -1. Its blocks the
    // ring has passed are read from the spill file, at its own pace.
    int AddLateReader();

    // Starts the decoder thread, and the spill file and its thread where
    // more than one reader reads (or KeepForRereading asked for it); where
    // the spill file cannot be made or stops for room, says so once. With
    // `digests`, MD5 and SHA-1 are taken. A decoder thread that cannot
    // start fails the image (NotStarted); a spill thread that cannot start
    // leaves the pace to the slowest drive.
    void Start(bool digests);

    enum class Next {
        Ready,    // the block is in `block`
        End,      // the image ended before this block
        Corrupt,  // decoding failed before this block; Failure() says why
        Aborted,  // the run is being aborted
        Gone,     // the block is no longer kept (block.error: errno of a spill read that failed, else 0)
    };
    struct Block {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        uint64_t compressedEnd = 0;  // compressed bytes read once the block was decoded
        int error = 0;
    };
    // Waits for block `index` (data offset index MiB; 0 is the first block,
    // kept aside). A block the ring has given up, or an old one, is read or
    // copied into `own` (a page-aligned buffer of RingBlockSize bytes the
    // reader owns; null: such a block is Gone). The bytes stay valid until
    // Release of this index, the next Acquire, or Leave.
    Next Acquire(int reader, uint64_t index, Block& block, uint8_t* own);
    // The reader is done with block `index`; its position moves past it
    // (never back: reading a block again holds no one up).
    void Release(int reader, uint64_t index);
    // The reader wants no further block, only how the image ends: waits for
    // the end (End), a failure (Corrupt) or an abort.
    Next AwaitEnd(int reader);

    // Whether every block decoded so far can be handed again (a spill file
    // was made and no write to it failed).
    bool KeepsEveryBlock() const;

    // The first block (at most 1 MiB; shorter for a shorter image or when
    // decoding failed in it), waiting until it is decoded. Page-aligned.
    const uint8_t* FirstBlock(uint32_t& length);

    // Once Acquire gave End: the image data's length.
    uint64_t DataBytes() const;
    // Once Acquire gave Corrupt: the decoder's reason, and the offset in
    // the decoded image (its header included) that the decoder had reached
    // when it failed.
    std::string Failure() const;
    uint64_t FailureOffset() const;
    // Once Acquire gave Corrupt: the decoder thread could not start, so
    // nothing was decoded; Failure() says why.
    bool NotStarted() const;
    // MD5 and SHA-1 of the whole image data and its byte sum, waiting for
    // the end; false when they were not taken or the image did not decode.
    bool Digests(std::string& md5Text, std::string& sha1Text, uint64_t& byteSum);

private:
    static constexpr uint64_t NoBlock = UINT64_MAX;

    struct Reader {
        uint64_t position = 1;  // the next block it reads in order
        bool active = true;
        bool atEnd = false;     // wants only the image's end
        int heldSlot = -1;      // the ring slot it reads from, if any
    };

    DecodedImage() = default;
    void Decode();
    // Opens the spill file where the cache folder has room for it.
    void OpenSpillFile();
    void Spill();
    // 0 when block `index` of `length` bytes may go to the spill file and
    // still leave its file system's free floor; -1 (said at level 2) when it
    // may not; else the errno of the look.
    int RoomFor(uint64_t index, uint32_t length) const;
    // With mutex_ held: the slot block `index` may be decoded into, -1 while
    // none may be taken yet.
    int SlotFor(uint64_t index) const;
    int SlotOf(uint64_t index) const;
    uint32_t LengthOf(uint64_t index) const;
    bool AnyActive() const;
    void DropHold(Reader& reader);

    enum class State { Decoding, Ended, Failed, Stopped };

    std::unique_ptr<ImageDecoder> decoder_;
    uint64_t compressedSize_ = 0;
    bool hasHeader_ = false;
    ImageHeaderBytes header_{};
    std::optional<uint64_t> statedDataSize_;
    std::vector<uint8_t> prefix_;  // the first decoded bytes of data, read by Open
    bool prefixIsAll_ = false;     // the image ended within them

    std::vector<std::unique_ptr<platform::PageBuffer>> slots_;
    std::vector<uint64_t> slotBlocks_;  // the block each slot holds, NoBlock when none
    std::vector<int> slotHolds_;        // readers (and the spill thread) reading each slot
    std::vector<uint64_t> compressedEnds_;  // of every block decoded
    uint32_t lastLength_ = 0;               // of the last block decoded
    std::unique_ptr<platform::PageBuffer> first_;
    uint32_t firstLength_ = 0;
    bool firstReady_ = false;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Reader> readers_;  // a reader's place stays where it is as readers come
    uint64_t produced_ = 0;  // blocks published
    uint64_t dataBytes_ = 0;
    State state_ = State::Decoding;
    std::string failure_;
    uint64_t failureOffset_ = 0;
    bool notStarted_ = false;
    bool stop_ = false;

    bool keepAll_ = false;
    int spillFd_ = -1;
    bool spilling_ = false;   // the spill file is made and every write to it went well
    bool paceShared_ = false;  // more than one drive reads: a spill file that fails sets the pace
    uint64_t spilled_ = 0;    // blocks in the spill file, from block 0 on
    uint64_t freeFloor_ = 0;  // bytes the spill file leaves free on its file system

    bool takeDigests_ = false;
    std::unique_ptr<DigestPipeline> digests_;
    bool digestsReady_ = false;
    std::string md5Text_;
    std::string sha1Text_;
    uint64_t byteSum_ = 0;

    std::thread thread_;
    std::thread spillThread_;
};

}  // namespace tarnwick
