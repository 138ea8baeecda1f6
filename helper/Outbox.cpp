#include "helper/Outbox.h"

#include <sys/socket.h>

#include <cstdio>

#include "helper/protocol/Frame.h"

namespace tarnwick::helper {

Outbox::Outbox(int socket) : socket_(socket), sender_([this] { Send(); }) {}

Outbox::~Outbox() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    sender_.join();
}

void Outbox::Post(const nlohmann::json& message) {
    // Dumped here, on the poster's thread: the queue counts what it holds.
    std::string body = FrameBody(message);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (overflowed_) return;
        if (queuedBytes_ + body.size() > MaxQueuedBytes) {
            // Nothing is logged here: a log line would come back as a message.
            overflowed_ = true;
            queue_.clear();
            queuedBytes_ = 0;
            std::fprintf(stderr, "tarnwick-helper: the window reads no messages (more than %zu bytes wait): "
                                 "the connection is closed.\n", MaxQueuedBytes);
            ::shutdown(socket_, SHUT_RDWR);
            return;
        }
        queuedBytes_ += body.size();
        queue_.push_back(std::move(body));
    }
    wake_.notify_all();
}

bool Outbox::Overflowed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return overflowed_;
}

void Outbox::Send() {
    bool broken = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        std::string body = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= body.size();
        lock.unlock();
        // Once the peer is gone the rest is dropped; the reader sees the end.
        if (!broken) broken = !SendFrameBody(socket_, body);
        lock.lock();
    }
}

}  // namespace tarnwick::helper
