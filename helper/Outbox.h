// What the helper sends, in order, from any thread: each message is queued
// and a thread of its own writes it to the socket, so that no worker, no
// monitor pass and no holder of the log lock ever waits for the peer.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace tarnwick::helper {

class Outbox {
public:
    explicit Outbox(int socket);
    ~Outbox();  // sends what is queued (until the socket fails), then stops
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    void Post(nlohmann::json message);

private:
    void Send();

    const int socket_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<nlohmann::json> queue_;
    bool stop_ = false;
    std::thread sender_;
};

}  // namespace tarnwick::helper
