/*
 * Holds calls back while a dialog runs, then makes them in order of arrival once it has returned.
 */
#include "app/service/DialogQueue.h"

#include <utility>

namespace tarnwick {

void DialogQueue::WhenFree(std::function<void()> call) {
    if (busy_) {
        waiting_.push_back(std::move(call));
        return;
    }
    call();
}

void DialogQueue::Modal(const std::function<void()>& dialog) {
    busy_ = true;
    dialog();
    busy_ = false;
    while (!busy_ && !waiting_.empty()) {
        // Taken off the queue before it runs, since the call may itself open a dialog through
        // Modal and empty the queue there.
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        next();
    }
}

}  // namespace tarnwick
