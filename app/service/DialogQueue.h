// The calls a dialog holds back: what the helper says while a dialog of
// one of its messages is open waits for it, as the monitor in one process
// waits for the user.
#pragma once

#include <deque>
#include <functional>

namespace tarnwick {

class DialogQueue {
public:
    // Runs `call` now, or after the dialog open.
    void WhenFree(std::function<void()> call);
    // Runs `dialog`, the calls that come meanwhile held until it returns.
    void Modal(const std::function<void()>& dialog);

private:
    bool busy_ = false;
    std::deque<std::function<void()>> waiting_;
};

}  // namespace tarnwick
