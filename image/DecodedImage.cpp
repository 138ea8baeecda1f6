#include "image/DecodedImage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "image/DigestPipeline.h"

namespace tarnwick {

namespace {

// How often a waiting reader looks whether the run is being aborted.
constexpr auto AbortLook = std::chrono::milliseconds(50);

}  // namespace

std::shared_ptr<DecodedImage> DecodedImage::Open(std::unique_ptr<ImageDecoder> decoder, uint64_t compressedSize,
                                                 std::string& error) {
    std::shared_ptr<DecodedImage> image(new DecodedImage);
    image->decoder_ = std::move(decoder);
    image->compressedSize_ = compressedSize;

    // Up to `length` decoded bytes into `into`, fewer only at the image's
    // end (`ended`); false with `error` when decoding fails.
    bool ended = false;
    auto fill = [&](std::vector<uint8_t>& into, size_t length) {
        into.resize(length);
        size_t got = 0;
        while (got < length && !ended) {
            DecodeResult read = image->decoder_->Read(into.data() + got, length - got);
            got += read.bytes;
            if (!read.error.empty()) {
                error = read.error;
                return false;
            }
            ended = read.end;
        }
        into.resize(got);
        return true;
    };

    // The first 512 decoded bytes: a header, or the image's first bytes.
    // Behind a header, the first bytes of data are read too: an image that
    // holds none is told before anything is written.
    std::vector<uint8_t> first;
    if (!fill(first, ImageHeaderSize)) return nullptr;
    if (first.size() == ImageHeaderSize && IsImageHeader(first.data())) {
        image->hasHeader_ = true;
        std::copy(first.begin(), first.end(), image->header_.begin());
        if (!fill(image->prefix_, ImageHeaderSize)) return nullptr;
    } else {
        image->prefix_ = std::move(first);
    }
    image->prefixIsAll_ = ended;
    if (std::optional<uint64_t> stated = image->decoder_->StatedSize()) {
        const uint64_t skipped = image->hasHeader_ ? ImageHeaderSize : 0;
        image->statedDataSize_ = *stated >= skipped ? *stated - skipped : 0;
    }

    image->first_ = std::make_unique<platform::PageBuffer>(RingBlockSize);
    bool allocated = static_cast<bool>(*image->first_);
    for (size_t i = 0; allocated && i < RingBlocks; ++i) {
        image->slots_.push_back(std::make_unique<platform::PageBuffer>(RingBlockSize));
        allocated = static_cast<bool>(*image->slots_.back());
    }
    if (!allocated) {
        error = std::strerror(errno);
        return nullptr;
    }
    image->lengths_.assign(RingBlocks, 0);
    image->compressedEnds_.assign(RingBlocks, 0);
    return image;
}

DecodedImage::~DecodedImage() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

int DecodedImage::AddReader() {
    std::lock_guard lock(mutex_);
    positions_.push_back(1);
    active_.push_back(true);
    return static_cast<int>(positions_.size()) - 1;
}

void DecodedImage::Leave(int reader) {
    {
        std::lock_guard lock(mutex_);
        active_[static_cast<size_t>(reader)] = false;
    }
    changed_.notify_all();
}

void DecodedImage::Start(bool digests) {
    takeDigests_ = digests;
    if (digests) {
        digests_ = std::make_unique<DigestPipeline>(RingBlockSize);
        if (!digests_->Ok()) digests_.reset();
    }
    thread_ = std::thread([this] { Decode(); });
}

bool DecodedImage::RoomFor(uint64_t index) const {
    // Block `index` takes the slot of block index - RingBlocks, free once
    // every reader still reading is past it.
    for (size_t i = 0; i < positions_.size(); ++i)
        if (active_[i] && positions_[i] + RingBlocks <= index) return false;
    return true;
}

void DecodedImage::Decode() {
    for (uint64_t index = 0;; ++index) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                return stop_ || RoomFor(index) || std::find(active_.begin(), active_.end(), true) == active_.end();
            });
            if (stop_ || std::find(active_.begin(), active_.end(), true) == active_.end()) {
                state_ = State::Stopped;
                digestsReady_ = true;
                changed_.notify_all();
                return;
            }
        }

        auto* slot = static_cast<uint8_t*>(slots_[index % RingBlocks]->Data());
        uint32_t length = 0;
        bool ended = false;
        std::string failure;
        if (index == 0 && !prefix_.empty()) {
            std::memcpy(slot, prefix_.data(), prefix_.size());
            length = static_cast<uint32_t>(prefix_.size());
        }
        ended = index == 0 && prefixIsAll_;
        while (length < RingBlockSize && !ended) {
            DecodeResult read = decoder_->Read(slot + length, RingBlockSize - length);
            length += static_cast<uint32_t>(read.bytes);
            if (!read.error.empty()) {
                failure = read.error;
                break;
            }
            ended = read.end;
        }
        // The image's end is the input's only once the input has ended well
        // too: a download broken after it, or a SHA-256 that differs, fails
        // the image.
        if (failure.empty() && ended) failure = decoder_->FinishInput();
        if (index == 0) {
            std::memcpy(first_->Data(), slot, length);
            firstLength_ = length;
        }
        if (failure.empty() && digests_ && length > 0) {
            uint8_t* copy = digests_->NextBuffer();
            std::memcpy(copy, slot, length);
            digests_->Submit(copy, length);
        }
        const uint64_t total = dataBytes_ + (failure.empty() ? length : 0);
        if (failure.empty() && ended && statedDataSize_ && total != *statedDataSize_) {
            failure = Format(ShortTextCapacity, "the image ends after %llu bytes, its container states %llu",
                             static_cast<unsigned long long>(total),
                             static_cast<unsigned long long>(*statedDataSize_));
        }
        if (failure.empty() && ended && digests_) digests_->Finish(md5Text_, sha1Text_, byteSum_);

        std::lock_guard lock(mutex_);
        if (index == 0) firstReady_ = true;
        if (!failure.empty()) {
            state_ = State::Failed;
            failure_ = failure;
            // Where the decoder stood: the bytes it gave before it failed.
            failureOffset_ = (hasHeader_ ? ImageHeaderSize : 0) + dataBytes_ + length;
            digestsReady_ = true;
        } else {
            if (length > 0) {
                lengths_[index % RingBlocks] = length;
                compressedEnds_[index % RingBlocks] = decoder_->CompressedBytesRead();
                produced_ = index + 1;
                dataBytes_ = total;
            }
            if (ended) {
                state_ = State::Ended;
                digestsReady_ = true;
            }
        }
        changed_.notify_all();
        if (state_ != State::Decoding) return;
    }
}

DecodedImage::Next DecodedImage::Acquire(int reader, uint64_t index, Block& block) {
    std::unique_lock lock(mutex_);
    (void)reader;
    for (;;) {
        if (index < produced_) {
            const size_t slot = index % RingBlocks;
            block = {static_cast<const uint8_t*>(slots_[slot]->Data()), lengths_[slot], compressedEnds_[slot]};
            return Next::Ready;
        }
        if (state_ == State::Ended) return Next::End;
        if (state_ == State::Failed) return Next::Corrupt;
        if (state_ == State::Stopped || runState.load() == RunState::Aborting) return Next::Aborted;
        changed_.wait_for(lock, AbortLook);
    }
}

void DecodedImage::Release(int reader, uint64_t index) {
    {
        std::lock_guard lock(mutex_);
        positions_[static_cast<size_t>(reader)] = index + 1;
    }
    changed_.notify_all();
}

const uint8_t* DecodedImage::FirstBlock(uint32_t& length) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return firstReady_ || state_ != State::Decoding; });
    length = firstReady_ ? firstLength_ : 0;
    return static_cast<const uint8_t*>(first_->Data());
}

uint64_t DecodedImage::DataBytes() const {
    std::lock_guard lock(mutex_);
    return dataBytes_;
}

std::string DecodedImage::Failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

uint64_t DecodedImage::FailureOffset() const {
    std::lock_guard lock(mutex_);
    return failureOffset_;
}

bool DecodedImage::Digests(std::string& md5Text, std::string& sha1Text, uint64_t& byteSum) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return digestsReady_; });
    if (state_ != State::Ended || !digests_) return false;
    md5Text = md5Text_;
    sha1Text = sha1Text_;
    byteSum = byteSum_;
    return true;
}

}  // namespace tarnwick
