#include "common/ProcessState.h"

namespace tarnwick {

RunStateCell runState;

namespace {
std::mutex eventMutex;
std::condition_variable eventSignal;
}  // namespace

void SignalRunEvent() {
    // Taking the mutex orders the signal after a waiter's look at `done`.
    { std::lock_guard<std::mutex> lock(eventMutex); }
    eventSignal.notify_all();
}

void RunStateCell::store(RunState state) {
    value_.store(state);
    SignalRunEvent();
}

bool RunStateCell::Exchange(RunState expected, RunState desired) {
    if (!value_.compare_exchange_strong(expected, desired)) return false;
    SignalRunEvent();
    return true;
}

bool WaitForRunEvent(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(eventMutex);
    return eventSignal.wait_for(lock, timeout, done);
}
std::atomic<ActionType> currentAction{ActionType::Write};
bool refreshNeeded = false;
std::string programFolder;
int debugMode = 0;
int fileLogLevel = 0;

}  // namespace tarnwick
