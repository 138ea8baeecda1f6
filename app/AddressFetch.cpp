/*
 * One thread per fetch runs Work, which gathers the digest, the block map and the image into a
 * FetchedAddress, passes that to `ready`, and then, if the image comes as a stream and not as a
 * file, copies its bytes into a socket pair. Start and Cancel are called from outside that thread
 * and share two atomic flags with it, as well as stream_, which streamMutex_ guards. Work looks at
 * cancelled_ before the map, before the image is opened and when it publishes the stream.
 */
#include "app/AddressFetch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/Text.h"
#include "image/ByteStream.h"
#include "image/HandedStream.h"
#include "jobs/fetch/WebFetcher.h"
#include "jobs/write/ImageInput.h"
#include "log/Log.h"

namespace tarnwick {

namespace {

// `text` in a file of its own, unnamed, read from its start.
int TextFile(const std::string& text) {
    const int fd = ::memfd_create("tarnwick-bmap", MFD_CLOEXEC);
    if (fd < 0) return -1;
    // A write may take less than it was given: if 4096 of 10000 bytes go, the next one starts at
    // 4096. An interrupted write is repeated, while a result of zero counts as a failure so that
    // the loop cannot spin.
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return fd;
}

}  // namespace

AddressFetch::~AddressFetch() {
    // Cancelling first keeps the join short; the join itself is required, since destroying a
    // joinable std::thread ends the process.
    Cancel();
    if (thread_.joinable()) thread_.join();
}

bool AddressFetch::Start(const JobOptions& options, std::function<void(FetchedAddress)> ready) {
    // A thread that has finished is still joinable, and assigning over it would end the process.
    // An earlier fetch still at work is waited for, not cancelled.
    if (thread_.joinable()) thread_.join();
    cancelled_ = false;
    busy_ = true;
    try {
        thread_ = std::thread([this, options, ready = std::move(ready)] { Work(options, ready); });
        return true;
    } catch (const std::system_error& error) {
        busy_ = false;
        LogText(LogDebug, FormatSystemError(error.code().value(), nullptr, ShortTextCapacity));
        return false;
    }
}

void AddressFetch::Cancel() {
    // The flag is set before the lock is taken: either stream_ is already published and is
    // cancelled here, or Work sees the flag when it publishes it.
    cancelled_ = true;
    std::lock_guard<std::mutex> lock(streamMutex_);
    if (stream_) stream_->Cancel();
}

void AddressFetch::Work(JobOptions options, const std::function<void(FetchedAddress)>& ready) {
    const std::string& url = options.imagePath;
    if (!options.fetcher) options.fetcher = MakeWebFetcher();
    FetchedAddress fetched;
    ImageInput input;
    // The digest goes to the helper, which checks it on what it writes: a
    // mismatch is then the drives' own failure ("Image checksum does not
    // match", no first block), never a stream that merely broke.
    fetched.sha256 = ExpectedSha256(options);
    if (options.useBlockMap && !cancelled_) {
        std::string text;
        if (options.fetcher->MapTextBeside(url, text, fetched.mapUrl)) {
            fetched.map = TextFile(text);
            if (fetched.map < 0)
                LogWrite(LogNormal, "Block map %s could not be kept (%s): the image is written whole.",
                         Printable(fetched.mapUrl).c_str(), std::strerror(errno));
        }
    }
    std::string file;
    std::unique_ptr<ByteStream> stream;
    if (cancelled_) {
        fetched.shown = "The run is aborted before it started: nothing was written.";
        LogText(LogNormal, fetched.shown);
    } else if (options.fetcher->Open(url, input, file, stream, fetched.shown, fetched.driveStatus)) {
        fetched.ok = true;
    }
    int ours = -1;
    if (fetched.ok && !stream) {
        fetched.file = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        fetched.filePath = file;
        if (fetched.file < 0) {
            LogWrite(LogNormal, "Error: Failed to open image file %s for read access.", Printable(file).c_str());
            fetched.ok = false;
        }
    } else if (fetched.ok) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            LogText(LogNormal, FormatSystemError(errno, "The image's stream to the drive helper could not be made"));
            fetched.ok = false;
        } else {
            ours = pair[0];
            fetched.stream = pair[1];
            fetched.size = stream->Size();
        }
    }
    if (!fetched.ok && fetched.map >= 0) {
        ::close(fetched.map);
        fetched.map = -1;
    }
    // Worked out before `fetched` is moved from, because its fields cannot be relied on after
    // that.
    const bool pump = fetched.ok && ours >= 0;
    if (pump) {
        std::lock_guard<std::mutex> lock(streamMutex_);
        stream_ = stream.get();
        if (cancelled_) stream->Cancel();
    }
    ready(std::move(fetched));
    // The bytes as they arrive, to the helper, until the image's end, a
    // failure (its reason goes over too) or the helper's leaving.
    std::vector<uint8_t> buffer(HandedPieceBytes);
    while (pump) {
        const StreamRead read = stream->Read(buffer.data(), buffer.size());
        if (read.failure != StreamFailure::None) {
            SendHandedFailure(ours, read.error);
            break;
        }
        // One read can bring both the last bytes and the end, so the bytes go out before the end
        // is looked at.
        if (read.bytes > 0 && !SendHandedPiece(ours, buffer.data(), read.bytes)) break;
        if (read.end) {
            SendHandedEnd(ours);
            break;
        }
    }
    {
        // Withdrawn under the lock before the stream is destroyed, so Cancel cannot reach a dead
        // object.
        std::lock_guard<std::mutex> lock(streamMutex_);
        stream_ = nullptr;
    }
    stream.reset();
    if (ours >= 0) ::close(ours);
    busy_ = false;
}

}  // namespace tarnwick
