// A compressed image decoded once for every drive of a run. One thread
// decodes ahead of the drives into a ring of 1 MiB blocks; each drive's
// worker reads the ring at its own position, and the decoder waits only for
// the slowest drive still reading, never for more than the ring holds. A
// drive that fails or is aborted leaves the ring, so it holds no one up.
//
// The decoder thread also keeps the image's first block aside (the drives
// write it last, long after the ring has moved on) and, when asked, takes
// MD5 and SHA-1 of the image as it decodes it, for the verification.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jobs/create/ImageHeader.h"
#include "jobs/write/CompressedImage.h"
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

    // Starts the decoder thread; with `digests`, MD5 and SHA-1 are taken.
    void Start(bool digests);

    enum class Next {
        Ready,    // the block is in `block`
        End,      // the image ended before this block
        Corrupt,  // decoding failed before this block; Failure() says why
        Aborted,  // the run is being aborted
    };
    struct Block {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        uint64_t compressedEnd = 0;  // compressed bytes read once the block was decoded
    };
    // Waits for block `index` (data offset index MiB). Its bytes stay valid
    // until Release of this index or Leave.
    Next Acquire(int reader, uint64_t index, Block& block);
    // The reader has written block `index` and moves on to the next.
    void Release(int reader, uint64_t index);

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
    // MD5 and SHA-1 of the whole image data and its byte sum, waiting for
    // the end; false when they were not taken or the image did not decode.
    bool Digests(std::string& md5Text, std::string& sha1Text, uint64_t& byteSum);

private:
    DecodedImage() = default;
    void Decode();
    bool RoomFor(uint64_t index) const;  // with mutex_ held

    enum class State { Decoding, Ended, Failed, Stopped };

    std::unique_ptr<ImageDecoder> decoder_;
    uint64_t compressedSize_ = 0;
    bool hasHeader_ = false;
    ImageHeaderBytes header_{};
    std::optional<uint64_t> statedDataSize_;
    std::vector<uint8_t> prefix_;  // the first decoded bytes of data, read by Open
    bool prefixIsAll_ = false;     // the image ended within them

    std::vector<std::unique_ptr<platform::PageBuffer>> slots_;
    std::vector<uint32_t> lengths_;
    std::vector<uint64_t> compressedEnds_;
    std::unique_ptr<platform::PageBuffer> first_;
    uint32_t firstLength_ = 0;
    bool firstReady_ = false;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint64_t> positions_;  // next block of each reader
    std::vector<bool> active_;
    uint64_t produced_ = 0;            // blocks published
    uint64_t dataBytes_ = 0;
    State state_ = State::Decoding;
    std::string failure_;
    uint64_t failureOffset_ = 0;
    bool stop_ = false;

    bool takeDigests_ = false;
    std::unique_ptr<DigestPipeline> digests_;
    bool digestsReady_ = false;
    std::string md5Text_;
    std::string sha1Text_;
    uint64_t byteSum_ = 0;

    std::thread thread_;
};

}  // namespace tarnwick
