// The window's fetch of an image given by its address, as the window's
// user: the SHA256SUMS and the block map beside it, and the image itself
// (from the user's own cache when it has not changed, a zip downloaded
// into that cache first), all with the user's proxies, ~/.netrc and cache
// folder. The drive helper, which runs as root, reaches no network: it is
// handed the image's bytes over a socket as they arrive, or the cached
// file's descriptor, and the map as a descriptor of its text.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/JobOptions.h"

namespace tarnwick {

class ByteStream;

// What the set-up of the fetch found, for the run's message. Every
// descriptor is the receiver's to close.
struct FetchedAddress {
    bool ok = false;
    std::string shown;        // when not ok: the text for an error box (may be empty)
    std::string driveStatus;  // when not ok: the status of every drive of the run (may be empty)
    std::string sha256;       // the digest the image must have; empty: none known
    int file = -1;            // the image as a file of the cache (read access)
    std::string filePath;
    int stream = -1;          // else the helper's end of the socket the bytes come over
    std::optional<uint64_t> size;
    int map = -1;             // the map's text (a memfd), when one was found beside
    std::string mapUrl;
};

class AddressFetch {
public:
    AddressFetch() = default;
    ~AddressFetch();
    AddressFetch(const AddressFetch&) = delete;
    AddressFetch& operator=(const AddressFetch&) = delete;

    // Starts the fetch of `options.imagePath` on a thread of its own;
    // `ready` is called on that thread once the run can be sent (or
    // cannot), and the image's bytes then go on to the socket until its
    // end. False when the thread cannot start.
    bool Start(const JobOptions& options, std::function<void(FetchedAddress)> ready);
    // Stops the fetch wherever it is: its set-up and the bytes still to come.
    void Cancel();
    // Whether the fetch is still at work.
    bool Busy() const { return busy_; }

private:
    void Work(JobOptions options, const std::function<void(FetchedAddress)>& ready);

    std::thread thread_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> cancelled_{false};
    std::mutex streamMutex_;
    ByteStream* stream_ = nullptr;  // under streamMutex_: the bytes being handed
};

}  // namespace tarnwick
