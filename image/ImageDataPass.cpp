/*
 * Reads one image file's data on a background thread and hands the results to the drives waiting
 * for them. Begin starts the thread, which hashes the data whole or, given a block map, checks its
 * ranges in order. WholeImage and MapRange call Begin themselves, then block until their part is
 * there or the pass has ended. One mutex guards progress and results, and a condition variable
 * wakes the waiters. Before a result is handed out, the drive's own open image is compared with
 * the file the pass opened. No drive may still be waiting when the destructor runs.
 */
#include "image/ImageDataPass.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "image/BlockMap.h"
#include "image/DigestPipeline.h"
#include "image/ImageSource.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

namespace {

// How often a waiting drive looks whether its run was aborted.
constexpr auto AbortLook = std::chrono::milliseconds(50);

}  // namespace

struct ImageDataPass::State {
    // Ready means the pass came to its end, which for a block map includes stopping at a range
    // that differs.
    enum class Outcome { Running, Ready, ReadFailed, NoMemory, Aborted };

    State(std::string path, uint64_t base, uint64_t size, std::shared_ptr<const BlockMap> map, bool byteSum)
        : path(std::move(path)), base(base), size(size), map(std::move(map)), byteSum(byteSum) {}

    const std::string path;
    const uint64_t base;
    const uint64_t size;
    const std::shared_ptr<const BlockMap> map;
    const bool byteSum;

    // Guards the progress and results below; the fields above are const and are read without it.
    std::mutex mutex;
    std::condition_variable changed;
    bool begun = false;
    bool stop = false;
    std::thread thread;

    Outcome outcome = Outcome::Running;
    int error = 0;
    uint64_t failedAt = 0;  // the image file's offset of a failed read
    ImageDigests digests;
    FileIdentity opened;  // the file the pass reads, as it was opened
    size_t rangesDone = 0;               // map ranges checked
    size_t firstDiffering = SIZE_MAX;    // the first range whose bytes differ from its checksum
    std::string differingChecksum;       // that range's checksum as the image holds it

    // Takes the mutex itself, so it must not be called with the lock held. It is asked between
    // blocks, so a stop takes effect once the block under way is done.
    bool Stopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return stop || runState.load() == RunState::Aborting;
    }

    // The first outcome stays: a later call changes nothing but still wakes the waiters.
    void End(Outcome how, int errorNumber = 0, uint64_t at = 0) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (outcome == Outcome::Running) {
                outcome = how;
                error = errorNumber;
                failedAt = at;
            }
        }
        changed.notify_all();
    }

    // `length` bytes at data offset `offset` into `buffer`; false (the pass
    // ended) when they cannot be read whole.
    bool ReadData(int fd, uint8_t* buffer, size_t length, uint64_t offset) {
        size_t done = 0;
        // A read may return fewer bytes than asked. With base 512, offset 1048576 and 4096 bytes
        // done, the next one starts at file offset 1053184, which is also the place a failure
        // there records.
        while (done < length) {
            const platform::IoResult io = platform::ReadAt(fd, buffer + done, length - done, base + offset + done);
            if (io.error == EINTR) continue;
            // Zero bytes mean the file ends before the data should; no error number comes with
            // that, so ENODATA is recorded.
            if (!io.Ok() || io.bytes == 0) {
                End(Outcome::ReadFailed, io.Ok() ? ENODATA : io.error, base + offset + done);
                return false;
            }
            done += static_cast<size_t>(io.bytes);
        }
        return true;
    }

    void HashWhole(int fd) {
        DigestPipeline pipeline(VerifyBlockSize, byteSum);
        if (!pipeline.Ok()) return End(Outcome::NoMemory, pipeline.AllocationError());
        for (uint64_t offset = 0; offset < size;) {
            if (Stopping()) return End(Outcome::Aborted);
            const size_t want = static_cast<size_t>(std::min<uint64_t>(VerifyBlockSize, size - offset));
            uint8_t* buffer = pipeline.NextBuffer();
            if (!ReadData(fd, buffer, want, offset)) return;
            pipeline.Submit(buffer, want);
            offset += want;
        }
        ImageDigests taken;
        pipeline.Finish(taken.md5Text, taken.sha1Text, taken.byteSum);
        {
            // The digests are stored before End sets Ready, because WholeImage copies them as soon
            // as it sees that outcome.
            std::lock_guard<std::mutex> lock(mutex);
            digests = taken;
        }
        End(Outcome::Ready);
    }

    // Publishes progress after each range, so a drive can use range 0 while later ones are still
    // being read.
    void CheckRanges(int fd) {
        platform::PageBuffer buffer(VerifyBlockSize);
        if (!buffer) return End(Outcome::NoMemory, errno ? errno : ENOMEM);
        auto* data = static_cast<uint8_t*>(buffer.Data());
        RangeDigest digest(map->checksumType);
        for (size_t index = 0; index < map->ranges.size(); ++index) {
            const BlockRange& range = map->ranges[index];
            const uint64_t start = map->RangeStart(range);
            const uint64_t length = map->RangeLength(range);
            for (uint64_t done = 0; done < length;) {
                if (Stopping()) return End(Outcome::Aborted);
                const size_t want = static_cast<size_t>(std::min<uint64_t>(VerifyBlockSize, length - done));
                if (!ReadData(fd, data, want, start + done)) return;
                digest.Update(data, want);
                done += want;
            }
            const std::string checksum = digest.Final();
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The differing range counts as done too: if range 5 differs, rangesDone becomes 6
                // and firstDiffering 5, under one lock so that a drive sees both or neither.
                rangesDone = index + 1;
                if (checksum != range.checksum) {
                    // No drive looks past the first range that differs.
                    firstDiffering = index;
                    differingChecksum = checksum;
                }
            }
            changed.notify_all();
            // Read without the lock, as only this thread writes it.
            if (firstDiffering != SIZE_MAX) break;
        }
        End(Outcome::Ready);
    }

    void Run() {
        const int fd = OpenImageFile(path);
        if (fd < 0) return End(Outcome::ReadFailed, errno, base);
        FileIdentity identity;
        if (!IdentityOfFile(fd, identity)) {
            // errno is taken here, before close can overwrite it.
            End(Outcome::ReadFailed, errno, base);
            ::close(fd);
            return;
        }
        {
            // Stored before any result is published, so WaitFor finds it filled in whenever ready
            // holds.
            std::lock_guard<std::mutex> lock(mutex);
            opened = identity;
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        if (map)
            CheckRanges(fd);
        else
            HashWhole(fd);
        ::close(fd);
    }

    // Waits until `ready` holds or the pass has ended; false, with the record
    // saying why, when what was waited for will not come.
    // The drive's own image file must be the one the pass read, as it was
    // then: its checks are of those bytes alone. Asked once the pass has
    // what the drive waits for.
    bool SameFile(DriveRecord& drive, const FileIdentity& passed) {
        FileIdentity now;
        if (IdentityOfFile(drive.imageHandle, now) && now == passed) return true;
        LogWrite(LogNormal, "Error: Image file %s changed while Drive %s (Disk %u) was written from it: the drive is "
                 "not verified against it.", Printable(drive.imagePath).c_str(), ShownName(drive), drive.diskNumber);
        drive.SetStatus(DriveStatus::Failed, "Image file changed.");
        return false;
    }

    // ready is called with the lock held and must not take it. It is tested before the outcome, so
    // a range already checked is still handed out when the pass failed later on.
    template <typename Ready>
    bool WaitFor(DriveRecord& drive, Ready ready) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (ready()) {
                // Copied so that SameFile, which looks at the file and may write the log, runs
                // without holding up the pass or other drives.
                const FileIdentity passed = opened;
                lock.unlock();
                return SameFile(drive, passed);
            }
            if (outcome != Outcome::Running) break;
            if (runState.load() == RunState::Aborting) {
                lock.unlock();
                AbortedByUser(drive, "User abort.");
                return false;
            }
            // A change of runState does not notify this condition variable, so the wait also ends
            // after AbortLook to look again.
            changed.wait_for(lock, AbortLook);
        }
        const Outcome how = outcome;
        const int errorNumber = error;
        const uint64_t at = failedAt;
        lock.unlock();
        switch (how) {
            case Outcome::ReadFailed: ImageReadFailed(drive, errorNumber, at); break;
            case Outcome::NoMemory: VerifyOutOfMemory(drive, errorNumber); break;
            default: AbortedByUser(drive, "User abort."); break;
        }
        return false;
    }
};

ImageDataPass::ImageDataPass(std::string path, uint64_t base, uint64_t size, std::shared_ptr<const BlockMap> map,
                             bool byteSum)
    : state_(std::make_unique<State>(std::move(path), base, size, std::move(map), byteSum)) {}

// The thread works on the state through a reference, so it is joined before the state is freed. It
// is not joinable if Begin was never called or could not start it.
ImageDataPass::~ImageDataPass() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    if (state_->thread.joinable()) state_->thread.join();
}

void ImageDataPass::Begin() {
    State& s = *state_;
    // Held while the thread starts, so drives arriving together start one thread.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.begun) return;
    s.begun = true;
    try {
        s.thread = std::thread([&s] { s.Run(); });
    } catch (const std::system_error& failure) {
        // Set directly, because End would lock the mutex already held here.
        s.outcome = State::Outcome::NoMemory;
        s.error = failure.code().value();
    }
}

// A pass not yet begun counts as usable, and so does one that found a differing range, since that
// ends Ready.
bool ImageDataPass::Usable() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->outcome == State::Outcome::Running || state_->outcome == State::Outcome::Ready;
}

// Meant for a pass without a map: with one, Ready comes without any digests being filled in.
bool ImageDataPass::WholeImage(DriveRecord& drive, ImageDigests& digests) {
    Begin();
    State& s = *state_;
    if (!s.WaitFor(drive, [&] { return s.outcome == State::Outcome::Ready; })) return false;
    std::lock_guard<std::mutex> lock(s.mutex);
    digests = s.digests;
    return true;
}

bool ImageDataPass::MapRange(DriveRecord& drive, size_t index, std::string& checksum) {
    Begin();
    State& s = *state_;
    // An index past the first differing range also ends the wait, as the pass will never reach it.
    if (!s.WaitFor(drive, [&] { return s.rangesDone > index || s.firstDiffering <= index; })) return false;
    std::lock_guard<std::mutex> lock(s.mutex);
    checksum = index == s.firstDiffering ? s.differingChecksum : s.map->ranges[index].checksum;
    return true;
}

}  // namespace tarnwick
