/*
 * Hashes a stream of blocks in a ring of buffers, with one worker thread per digest reading the
 * same slots. NextBuffer waits for the ring's next slot to be free, Submit publishes the filled
 * block by raising a shared count, and each worker follows that count at its own pace. One mutex
 * guards the counts and the slots' fields, while the hashing itself runs outside it. Calls go
 * NextBuffer, Submit, repeated, then Finish. When threads cannot be started, Submit does the
 * hashing itself.
 */
#include "image/DigestPipeline.h"

// Has to stand before md5.h, which warns about the Weak namespace unless this is defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/cryptlib.h>
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "image/Checksums.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

namespace {

constexpr size_t DigestTextCapacity = 256;

std::string FinalText(CryptoPP::HashTransformation& hash) {
    std::vector<CryptoPP::byte> digest(hash.DigestSize());
    hash.Final(digest.data());
    std::string text;
    DigestToHex(text, DigestTextCapacity, digest.data(), digest.size());
    return text;
}

}  // namespace

struct DigestPipeline::State {
    struct Slot {
        std::unique_ptr<platform::PageBuffer> buffer;
        const uint8_t* data = nullptr;
        size_t length = 0;
        // Submit sets it to the number of lanes and each lane takes one off; the slot may be
        // refilled only at 0.
        int pending = 0;  // digests still to hash this slot
    };
    // One digest and the thread that feeds it.
    struct Lane {
        CryptoPP::HashTransformation* hash = nullptr;
        bool sums = false;     // this lane also keeps the byte sum
        uint64_t byteSum = 0;
        uint64_t done = 0;  // blocks hashed
        std::thread thread;
    };

    CryptoPP::Weak1::MD5 md5;
    CryptoPP::SHA1 sha1;
    CryptoPP::SHA256 sha256;
    std::string sha256Text;
    std::array<Slot, BufferCount> slots;
    std::array<Lane, 3> lanes;
    size_t laneCount = 2;  // 3 with SHA-256
    int allocationError = 0;
    bool threaded = false;
    uint64_t submitted = 0;  // blocks handed over
    size_t current = 0;      // slot NextBuffer gave last

    std::mutex mutex;
    std::condition_variable work;   // a block was handed over, or stop
    std::condition_variable freed;  // a slot was hashed by both digests
    bool stop = false;

    static void Feed(Lane& lane, const uint8_t* data, size_t length) {
        lane.hash->Update(data, length);
        if (lane.sums) lane.byteSum = AddByteSum(lane.byteSum, data, length);
    }

    void Run(Lane& lane) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // Each lane compares its own count with the shared one, so a slow digest never makes
            // another skip or repeat a block.
            work.wait(lock, [&] { return stop || lane.done < submitted; });
            // Checked before any further block is taken, so a stop leaves submitted blocks
            // unhashed.
            if (stop) return;
            // Block n lies in slot n % 3: a lane that has done 4 blocks reads slot 1 next.
            Slot& slot = slots[lane.done % BufferCount];
            const uint8_t* data = slot.data;
            const size_t length = slot.length;
            // Hashing without the lock lets the lanes and the reader run at once. The slot cannot
            // change meanwhile, as this lane's share of pending is still held.
            lock.unlock();
            Feed(lane, data, length);
            lock.lock();
            ++lane.done;
            if (--slot.pending == 0) freed.notify_all();
        }
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        work.notify_all();
        for (Lane& lane : lanes)
            if (lane.thread.joinable()) lane.thread.join();
    }
};

DigestPipeline::DigestPipeline(size_t bufferLength, bool byteSum, bool sha256) : state_(std::make_unique<State>()) {
    State& s = *state_;
    for (State::Slot& slot : s.slots) {
        slot.buffer = std::make_unique<platform::PageBuffer>(bufferLength);
        if (!*slot.buffer) {
            // A failed allocation that left errno at 0 must still make Ok false.
            s.allocationError = errno ? errno : ENOMEM;
            return;
        }
    }
    s.lanes[0].hash = &s.md5;
    s.lanes[1].hash = &s.sha1;
    // The byte sum rides with SHA-1, the faster of the two digests.
    s.lanes[1].sums = byteSum;
    if (sha256) {
        s.lanes[2].hash = &s.sha256;
        s.laneCount = 3;
    }
    try {
        for (size_t i = 0; i < s.laneCount; ++i) {
            State::Lane& lane = s.lanes[i];
            lane.thread = std::thread([&s, &lane] { s.Run(lane); });
        }
        s.threaded = true;
    } catch (const std::system_error&) {
        // No thread of its own: both digests are fed on the caller's thread.
        s.Stop();
        // The lanes already started are joined by now and have hashed nothing, so their digests
        // are still fresh for the caller's thread.
        s.stop = false;
    }
}

// The workers use the mutex and slots inside State, and destroying a joinable std::thread ends the
// process, so they are joined first.
DigestPipeline::~DigestPipeline() { state_->Stop(); }

bool DigestPipeline::Ok() const { return state_->allocationError == 0; }

int DigestPipeline::AllocationError() const { return state_->allocationError; }

uint8_t* DigestPipeline::NextBuffer() {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.current = s.submitted % BufferCount;
    State::Slot& slot = s.slots[s.current];
    s.freed.wait(lock, [&] { return slot.pending == 0; });
    return static_cast<uint8_t*>(slot.buffer->Data());
}

void DigestPipeline::Submit(const uint8_t* data, size_t length) {
    State& s = *state_;
    if (!s.threaded) {
        // The block is hashed before the return and submitted stays 0, so NextBuffer then gives
        // slot 0 every time without waiting.
        for (size_t i = 0; i < s.laneCount; ++i) State::Feed(s.lanes[i], data, length);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        State::Slot& slot = s.slots[s.current];
        slot.data = data;
        slot.length = length;
        slot.pending = static_cast<int>(s.laneCount);
        ++s.submitted;
    }
    s.work.notify_all();
}

void DigestPipeline::Finish(std::string& md5Text, std::string& sha1Text, uint64_t& byteSum) {
    State& s = *state_;
    if (s.threaded) {
        std::unique_lock<std::mutex> lock(s.mutex);
        // A lane raises done before it lowers pending, so the notification for the last block
        // finds every count complete.
        s.freed.wait(lock, [&] {
            for (size_t i = 0; i < s.laneCount; ++i)
                if (s.lanes[i].done < s.submitted) return false;
            return true;
        });
    }
    // Final also resets the hash, so a second call would give the digest of an empty stream.
    md5Text = FinalText(s.md5);
    sha1Text = FinalText(s.sha1);
    byteSum = s.lanes[1].byteSum;
    if (s.laneCount == 3) {
        s.sha256Text = FinalText(s.sha256);
        for (char& c : s.sha256Text)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
}

const std::string& DigestPipeline::Sha256Text() const { return state_->sha256Text; }

}  // namespace tarnwick
