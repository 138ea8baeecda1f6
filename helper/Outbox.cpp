#include "helper/Outbox.h"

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

void Outbox::Post(nlohmann::json message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(message));
    }
    wake_.notify_all();
}

void Outbox::Send() {
    bool broken = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        nlohmann::json message = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // Once the peer is gone the rest is dropped; the reader sees the end.
        if (!broken) broken = !SendFrame(socket_, message);
        lock.lock();
    }
}

}  // namespace tarnwick::helper
