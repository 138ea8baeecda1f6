#include "image/DecodedImage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "image/DigestPipeline.h"
#include "log/Log.h"
#include "platform/linux/CacheFile.h"

namespace tarnwick {

namespace {

// How often a waiting reader looks whether the run is being aborted.
constexpr auto AbortLook = std::chrono::milliseconds(50);

constexpr const char* NoRoomLine =
    "Not enough room to let every drive go at its own pace: the slowest drive sets the pace.";

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t FreeFloorBytes = 256 * MiB;

// What the spill file leaves free on its file system: 256 MiB, or 5 % of
// the file system where that is more. TARNWICK_SPILL_FLOOR (MiB, below
// 256) lowers the 256 MiB for the tests of a small cache folder.
uint64_t FreeFloor(uint64_t fileSystemSize) {
    uint64_t floor = FreeFloorBytes;
    if (const char* text = std::getenv("TARNWICK_SPILL_FLOOR")) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long mib = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && errno == 0 && mib < FreeFloorBytes / MiB) floor = mib * MiB;
    }
    return std::max(floor, fileSystemSize / 20);
}

bool AllZero(const uint8_t* data, uint32_t length) {
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        any |= word;
        if ((i & 4095) == 4088 && any) return false;
    }
    for (; i < length; ++i) any |= data[i];
    return any == 0;
}

// The whole of `length` bytes at `offset`; 0 or the errno of the failure.
int WriteAllAt(int fd, const uint8_t* data, uint32_t length, uint64_t offset) {
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        done += static_cast<uint32_t>(n);
    }
    return 0;
}

// The bytes of a sparse file: a hole, or the end of the file before them,
// reads as zeros.
int ReadAllAt(int fd, uint8_t* into, uint32_t length, uint64_t offset) {
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    std::memset(into + done, 0, length - done);
    return 0;
}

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
    image->slotBlocks_.assign(RingBlocks, NoBlock);
    image->slotHolds_.assign(RingBlocks, 0);
    return image;
}

DecodedImage::~DecodedImage() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (spillThread_.joinable()) spillThread_.join();
    if (spillFd_ >= 0) ::close(spillFd_);
}

int DecodedImage::AddReader() {
    std::lock_guard lock(mutex_);
    readers_.emplace_back();
    return static_cast<int>(readers_.size()) - 1;
}

int DecodedImage::AddKeeper() {
    std::lock_guard lock(mutex_);
    readers_.emplace_back().atEnd = true;
    return static_cast<int>(readers_.size()) - 1;
}

int DecodedImage::AddLateReader() {
    std::lock_guard lock(mutex_);
    const bool kept = spillFd_ >= 0 && (spilling_ || spilled_ >= produced_);
    if (!kept || state_ == State::Failed || state_ == State::Stopped || stop_) return -1;
    readers_.emplace_back();
    return static_cast<int>(readers_.size()) - 1;
}

void DecodedImage::DropHold(Reader& reader) {
    if (reader.heldSlot >= 0) --slotHolds_[static_cast<size_t>(reader.heldSlot)];
    reader.heldSlot = -1;
}

void DecodedImage::Leave(int reader) {
    {
        std::lock_guard lock(mutex_);
        Reader& leaving = readers_[static_cast<size_t>(reader)];
        leaving.active = false;
        DropHold(leaving);
    }
    changed_.notify_all();
}

void DecodedImage::KeepForRereading() { keepAll_ = true; }

void DecodedImage::Start(bool digests) {
    takeDigests_ = digests;
    if (digests) {
        digests_ = std::make_unique<DigestPipeline>(RingBlockSize);
        if (!digests_->Ok()) digests_.reset();
    }
    // The pace of the drives is at stake only where more than one reads.
    paceShared_ = std::count_if(readers_.begin(), readers_.end(), [](const Reader& r) { return r.active; }) > 1;
    if (keepAll_ || readers_.size() > 1) OpenSpillFile();
    // The spill thread first: the decoder never sees a spill file that has
    // no thread to fill it.
    if (spilling_) {
        try {
            spillThread_ = std::thread([this] { Spill(); });
        } catch (const std::system_error& failure) {
            LogSystemError(failure.code().value(), "");
            spilling_ = false;
            ::close(spillFd_);
            spillFd_ = -1;
            if (paceShared_) LogWrite(LogNormal, "Could not create the spill thread: the slowest drive sets the pace.");
        }
    }
    try {
        thread_ = std::thread([this] { Decode(); });
    } catch (const std::system_error& e) {
        LogText(LogDebug, FormatSystemError(e.code().value(), ""));
        {
            std::lock_guard lock(mutex_);
            state_ = State::Failed;
            notStarted_ = true;
            failure_ = std::string("Could not create the decoder thread (") + e.code().message() + ").";
            digestsReady_ = true;
        }
        changed_.notify_all();
    }
}

void DecodedImage::OpenSpillFile() {
    // Room for the whole image, as far as its size is known.
    const uint64_t room = statedDataSize_.value_or(compressedSize_);
    const std::string folder = platform::CacheFolder();
    int error = 0;
    spillFd_ = platform::OpenScratchFile(folder, room, error);
    uint64_t available = 0;
    uint64_t size = 0;
    if (spillFd_ >= 0 && platform::FileSystemRoom(spillFd_, available, size, error)) {
        spilling_ = true;
        freeFloor_ = FreeFloor(size);
        if (paceShared_)
            LogWrite(LogDebug, "Decoded blocks are kept in a spill file in %s for the drives that fall behind.",
                     folder.c_str());
        else
            LogWrite(LogDebug, "Decoded blocks are kept in a spill file in %s for reading them again.",
                     folder.c_str());
        return;
    }
    if (spillFd_ >= 0) ::close(spillFd_);
    spillFd_ = -1;
    LogWrite(LogDebug, "No spill file in %s for %llu bytes: %s.", folder.c_str(),
             static_cast<unsigned long long>(room), std::strerror(error));
    if (paceShared_) LogWrite(LogNormal, "%s", NoRoomLine);
}

bool DecodedImage::AnyActive() const {
    return std::any_of(readers_.begin(), readers_.end(), [](const Reader& reader) { return reader.active; });
}

int DecodedImage::SlotOf(uint64_t index) const {
    for (size_t slot = 0; slot < slotBlocks_.size(); ++slot)
        if (slotBlocks_[slot] == index) return static_cast<int>(slot);
    return -1;
}

uint32_t DecodedImage::LengthOf(uint64_t index) const {
    // Every block is whole but the image's last.
    return index + 1 < produced_ ? RingBlockSize : lastLength_;
}

int DecodedImage::SlotFor(uint64_t index) const {
    // With the spill file the decoder keeps pace with the drive furthest
    // ahead: at most a ring's length ahead of it.
    if (spilling_) {
        uint64_t lead = 0;
        bool reading = false;
        for (const Reader& reader : readers_) {
            if (!reader.active || reader.atEnd) continue;
            lead = std::max(lead, reader.position);
            reading = true;
        }
        if (reading && index >= lead + RingBlocks) return -1;
    }
    // The slot of the oldest block no one reads now.
    int best = -1;
    for (size_t slot = 0; slot < slots_.size(); ++slot) {
        if (slotHolds_[slot] > 0) continue;
        if (slotBlocks_[slot] == NoBlock) return static_cast<int>(slot);
        if (best < 0 || slotBlocks_[slot] < slotBlocks_[static_cast<size_t>(best)]) best = static_cast<int>(slot);
    }
    if (best < 0) return -1;
    const uint64_t oldest = slotBlocks_[static_cast<size_t>(best)];
    // A block in the spill file can go; one that is not yet there waits for
    // it. Without the spill file, a block goes once every reader is past it.
    if (oldest < spilled_) return best;
    if (spilling_) return -1;
    for (const Reader& reader : readers_)
        if (reader.active && !reader.atEnd && reader.position <= oldest) return -1;
    return best;
}

void DecodedImage::Decode() {
    for (uint64_t index = 0;; ++index) {
        int slot = -1;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || !AnyActive() || (slot = SlotFor(index)) >= 0; });
            if (stop_ || !AnyActive()) {
                state_ = State::Stopped;
                digestsReady_ = true;
                changed_.notify_all();
                return;
            }
            slotBlocks_[static_cast<size_t>(slot)] = NoBlock;  // its old block is the spill file's now
        }

        auto* data = static_cast<uint8_t*>(slots_[static_cast<size_t>(slot)]->Data());
        uint32_t length = 0;
        bool ended = false;
        std::string failure;
        if (index == 0 && !prefix_.empty()) {
            std::memcpy(data, prefix_.data(), prefix_.size());
            length = static_cast<uint32_t>(prefix_.size());
        }
        ended = index == 0 && prefixIsAll_;
        while (length < RingBlockSize && !ended) {
            DecodeResult read = decoder_->Read(data + length, RingBlockSize - length);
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
            std::memcpy(first_->Data(), data, length);
            firstLength_ = length;
        }
        if (failure.empty() && digests_ && length > 0) {
            uint8_t* copy = digests_->NextBuffer();
            std::memcpy(copy, data, length);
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
                slotBlocks_[static_cast<size_t>(slot)] = index;
                compressedEnds_.push_back(decoder_->CompressedBytesRead());
                lastLength_ = length;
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

int DecodedImage::RoomFor(uint64_t index, uint32_t length) const {
    uint64_t available = 0;
    uint64_t size = 0;
    int error = 0;
    if (!platform::FileSystemRoom(spillFd_, available, size, error)) return error;
    if (available < freeFloor_ + length) {
        LogWrite(LogDebug, "The spill file stops at %llu bytes: %llu bytes free in its file system, %llu are left free.",
                 static_cast<unsigned long long>(index * RingBlockSize), static_cast<unsigned long long>(available),
                 static_cast<unsigned long long>(freeFloor_));
        return -1;
    }
    return 0;
}

void DecodedImage::Spill() {
    for (;;) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            return stop_ || state_ == State::Stopped || spilled_ < produced_ || state_ != State::Decoding;
        });
        if (stop_ || state_ == State::Stopped || spilled_ >= produced_) return;
        const uint64_t index = spilled_;
        const int slot = SlotOf(index);  // a block stays in the ring until it is spilled
        const uint32_t length = LengthOf(index);
        ++slotHolds_[static_cast<size_t>(slot)];
        const auto* data = static_cast<const uint8_t*>(slots_[static_cast<size_t>(slot)]->Data());
        lock.unlock();

        // An all-zero block is a hole, which takes no room; any other is
        // written only while the file system keeps its free floor after it.
        int error = 0;
        if (!AllZero(data, length)) {
            error = RoomFor(index, length);
            if (error == 0) error = WriteAllAt(spillFd_, data, length, index * RingBlockSize);
        }

        lock.lock();
        --slotHolds_[static_cast<size_t>(slot)];
        if (error == 0) {
            spilled_ = index + 1;
        } else {
            // From here the ring waits for the slowest drive again; what the
            // spill file holds stays readable.
            spilling_ = false;
        }
        changed_.notify_all();
        lock.unlock();
        if (error != 0) {
            if (error > 0)
                LogWrite(LogDebug, "Spill file write at %llu: %s.",
                         static_cast<unsigned long long>(index * RingBlockSize), std::strerror(error));
            if (paceShared_) LogWrite(LogNormal, "%s", NoRoomLine);
            return;
        }
    }
}

DecodedImage::Next DecodedImage::Acquire(int reader, uint64_t index, Block& block, uint8_t* own) {
    std::unique_lock lock(mutex_);
    Reader& me = readers_[static_cast<size_t>(reader)];
    DropHold(me);
    // Nothing before `index` is needed any more (never back: reading a block
    // again holds no one up).
    if (index > me.position) {
        me.position = index;
        changed_.notify_all();
    }
    for (;;) {
        if (index < produced_) {
            const uint32_t length = LengthOf(index);
            block = {nullptr, length, compressedEnds_[index], 0};
            if (index == 0) {
                block.data = static_cast<const uint8_t*>(first_->Data());
                return Next::Ready;
            }
            const int slot = SlotOf(index);
            if (slot >= 0) {
                const auto* data = static_cast<const uint8_t*>(slots_[static_cast<size_t>(slot)]->Data());
                ++slotHolds_[static_cast<size_t>(slot)];
                // A reader near the front writes from the ring; one further
                // back takes a copy, so that it never keeps an old slot
                // from the decoder for the length of a slow write.
                if (!own || index + RingBlocks / 2 >= produced_) {
                    me.heldSlot = slot;
                    block.data = data;
                    return Next::Ready;
                }
                lock.unlock();
                std::memcpy(own, data, length);
                lock.lock();
                --slotHolds_[static_cast<size_t>(slot)];
                changed_.notify_all();
                block.data = own;
                return Next::Ready;
            }
            if (!own || index >= spilled_) return Next::Gone;
            lock.unlock();
            const int error = ReadAllAt(spillFd_, own, length, index * RingBlockSize);
            block.data = own;
            block.error = error;
            return error == 0 ? Next::Ready : Next::Gone;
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
        Reader& me = readers_[static_cast<size_t>(reader)];
        DropHold(me);
        me.position = std::max(me.position, index + 1);
    }
    changed_.notify_all();
}

DecodedImage::Next DecodedImage::AwaitEnd(int reader) {
    std::unique_lock lock(mutex_);
    Reader& me = readers_[static_cast<size_t>(reader)];
    DropHold(me);
    me.atEnd = true;
    changed_.notify_all();
    for (;;) {
        if (state_ == State::Ended) return Next::End;
        if (state_ == State::Failed) return Next::Corrupt;
        if (state_ == State::Stopped || runState.load() == RunState::Aborting) return Next::Aborted;
        changed_.wait_for(lock, AbortLook);
    }
}

bool DecodedImage::KeepsEveryBlock() const {
    std::lock_guard lock(mutex_);
    return spillFd_ >= 0 && (spilling_ || spilled_ >= produced_);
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

bool DecodedImage::NotStarted() const {
    std::lock_guard lock(mutex_);
    return notStarted_;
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
