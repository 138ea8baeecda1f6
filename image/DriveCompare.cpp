#include "image/DriveCompare.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/ProcessState.h"
#include "platform/linux/BlockDevice.h"
#include "platform/linux/DirectIo.h"

namespace tarnwick {

namespace {

// Blocks of the drive read ahead of the comparison: one read while the one
// before it is compared (the reader's reads are one at a time, so more
// would only cost memory: each is a block of every drive of the run).
constexpr size_t ReadAhead = 2;
// The image's bytes are taken this many at a time.
constexpr uint32_t ImagePart = 128 * 1024;

// A piece of a span: at most one verification block.
struct Piece {
    uint64_t offset = 0;
    uint32_t length = 0;
};

// Walks the pieces of spans in order.
class PieceWalk {
public:
    PieceWalk(const CompareSpans& spans, size_t from, size_t to) : spans_(spans), span_(from), to_(to) {}
    bool Next(Piece& piece) {
        while (span_ < to_) {
            const CompareSpan span = spans_.At(span_);
            if (within_ < span.length) {
                piece.offset = span.offset + within_;
                piece.length = static_cast<uint32_t>(std::min<uint64_t>(VerifyBlockSize, span.length - within_));
                within_ += piece.length;
                return true;
            }
            ++span_;
            within_ = 0;
        }
        return false;
    }

private:
    const CompareSpans& spans_;
    size_t span_;
    size_t to_;
    uint64_t within_ = 0;
};

}  // namespace

struct FileImageBlocks::Buffer {
    platform::PageBuffer pages{VerifyBlockSize};
};

FileImageBlocks::FileImageBlocks(int fd, uint64_t base) : fd_(fd), base_(base), buffer_(std::make_unique<Buffer>()) {}

FileImageBlocks::~FileImageBlocks() = default;

bool FileImageBlocks::Ok() const { return static_cast<bool>(buffer_->pages); }

bool FileImageBlocks::Read(uint64_t offset, uint32_t& length, const uint8_t*& data, int& error) {
    auto* bytes = static_cast<uint8_t*>(buffer_->pages.Data());
    uint32_t done = 0;
    while (done < length) {
        platform::IoResult io;
        do {
            io = platform::ReadAt(fd_, bytes + done, length - done, base_ + offset + done);
        } while (io.error == EINTR);
        if (!io.Ok()) {
            error = io.error;
            return false;
        }
        if (io.bytes == 0) break;
        done += static_cast<uint32_t>(io.bytes);
    }
    length = done;
    data = bytes;
    return true;
}

struct DriveComparison::State {
    struct Slot {
        std::unique_ptr<platform::PageBuffer> buffer;
        Piece piece;
        const uint8_t* data = nullptr;  // the piece's first byte inside the buffer
        int error = 0;                  // of the read, ENODATA for one that came short
    };

    State(DriveRecord& drive, ImageBlocks& image, const CompareSpans& spans)
        : drive(drive), image(image), spans(spans), fd(drive.driveHandle), alignment(platform::DirectReadAlignment(fd)),
          producer(spans, 0, spans.Count()) {}

    DriveRecord& drive;
    ImageBlocks& image;
    const CompareSpans& spans;
    const int fd;
    const uint32_t alignment;
    std::optional<platform::DirectIoScope> direct;
    int allocationError = 0;
    std::vector<Slot> slots;

    PieceWalk producer;  // the reader's walk over every span
    uint64_t produced = 0;
    uint64_t consumed = 0;
    bool producerDone = false;  // no piece left, or a read failed
    bool stop = false;
    bool threaded = false;
    std::mutex mutex;
    std::condition_variable filled;  // a slot was read
    std::condition_variable freed;   // a slot was compared, or stop
    std::thread reader;

    // Reads `piece` into `slot` with one direct read of whole sectors.
    void ReadPiece(Slot& slot, const Piece& piece) {
        auto* buffer = static_cast<uint8_t*>(slot.buffer->Data());
        const platform::AlignedRead read = platform::ReadAligned(fd, buffer, alignment, piece.offset, piece.length);
        slot.piece = piece;
        slot.data = buffer + read.lead;
        slot.error = !read.io.Ok() ? read.io.error : read.bytes < piece.length ? ENODATA : 0;
    }

    void Read() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            freed.wait(lock, [&] { return stop || produced - consumed < slots.size(); });
            if (stop) return;
            Piece piece;
            if (!producer.Next(piece)) break;
            Slot& slot = slots[produced % slots.size()];
            lock.unlock();
            ReadPiece(slot, piece);
            lock.lock();
            ++produced;
            filled.notify_all();
            if (slot.error != 0) break;
        }
        producerDone = true;
        filled.notify_all();
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        freed.notify_all();
        if (reader.joinable()) reader.join();
    }

    // The next piece read from the drive, in order; null at the end of
    // every span.
    Slot* Acquire() {
        if (!threaded) {
            Piece piece;
            if (!producer.Next(piece)) return nullptr;
            ReadPiece(slots[0], piece);
            return &slots[0];
        }
        std::unique_lock<std::mutex> lock(mutex);
        filled.wait(lock, [&] { return produced > consumed || producerDone; });
        if (produced == consumed) return nullptr;
        return &slots[consumed % slots.size()];
    }

    void Release() {
        if (!threaded) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++consumed;
        }
        freed.notify_all();
    }
};

DriveComparison::DriveComparison(DriveRecord& drive, ImageBlocks& image, const CompareSpans& spans)
    : state_(std::make_unique<State>(drive, image, spans)) {
    State& s = *state_;
    s.slots.resize(ReadAhead);
    for (State::Slot& slot : s.slots) {
        slot.buffer = std::make_unique<platform::PageBuffer>(VerifyBlockSize + 2 * static_cast<size_t>(s.alignment));
        if (!*slot.buffer) {
            s.allocationError = errno ? errno : ENOMEM;
            return;
        }
    }
    // Past the page cache, as every verification reads a drive.
    s.direct.emplace(s.fd, true);
    try {
        s.reader = std::thread([&s] { s.Read(); });
        s.threaded = true;
    } catch (const std::system_error&) {
        // No thread of its own: the drive is read on the caller's thread.
    }
}

DriveComparison::~DriveComparison() {
    state_->Stop();
    state_->direct.reset();
}

CompareOutcome DriveComparison::Compare(size_t index) {
    State& s = *state_;
    if (s.allocationError != 0) return {CompareOutcome::NoMemory, 0, s.allocationError};
    PieceWalk expected(s.spans, index, index + 1);
    Piece piece;
    while (expected.Next(piece)) {
        if (runState.load() == RunState::Aborting) return {CompareOutcome::Aborted, piece.offset, 0};
        State::Slot* slot = s.Acquire();
        // The reader walks the same spans: what it gives next is this piece.
        if (!slot || slot->piece.offset != piece.offset) return {CompareOutcome::DriveReadFailed, piece.offset, EIO};
        if (slot->error != 0) return {CompareOutcome::DriveReadFailed, piece.offset, slot->error};

        // The image's bytes in parts small enough to stay in the core's
        // cache between their copy and their comparison.
        for (uint32_t done = 0; done < piece.length;) {
            const uint32_t want = std::min(ImagePart, piece.length - done);
            uint32_t length = want;
            const uint8_t* image = nullptr;
            int error = 0;
            if (!s.image.Read(piece.offset + done, length, image, error)) {
                if (s.image.NoLongerKept()) return {CompareOutcome::ImageGone, piece.offset + done, 0};
                if (runState.load() == RunState::Aborting) return {CompareOutcome::Aborted, piece.offset + done, 0};
                return {CompareOutcome::ImageReadFailed, s.image.FileOffset(piece.offset + done), error};
            }
            // An image that ends before its size is one that cannot be read there.
            if (length < want)
                return {CompareOutcome::ImageReadFailed, s.image.FileOffset(piece.offset + done + length), ENODATA};
            const uint8_t* held = slot->data + done;
            if (std::memcmp(held, image, length) != 0) {
                size_t at = 0;
                while (held[at] == image[at]) ++at;
                return {CompareOutcome::Differs, piece.offset + done + at, 0};
            }
            done += length;
        }
        s.drive.driveBytes = s.drive.driveBytes.load() + piece.length;
        s.drive.imageBytes = s.drive.imageBytes.load() + piece.length;
        s.Release();
    }
    return {CompareOutcome::Equal, 0, 0};
}

}  // namespace tarnwick
