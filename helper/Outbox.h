// What the helper sends, in order, from any thread: each message is queued
// and a thread of its own writes it to the socket, so that no worker, no
// monitor pass and no holder of the log lock ever waits for the peer.
//
// The queue is bounded: a peer that stops reading while more than
// MaxQueuedBytes wait is dropped (the socket shut down both ways), which its
// reader sees as the window gone, and a run is aborted as when the socket
// closes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace tarnwick::helper {

class Outbox {
public:
    static constexpr size_t MaxQueuedBytes = 4u << 20;

    explicit Outbox(int socket);
    ~Outbox();  // sends what is queued (until the socket fails), then stops
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    void Post(const nlohmann::json& message);
    // Whether the peer was dropped for not reading.
    bool Overflowed();

private:
    void Send();

    const int socket_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    size_t queuedBytes_ = 0;
    bool stop_ = false;
    bool overflowed_ = false;
    std::thread sender_;
};

}  // namespace tarnwick::helper
