// Process-wide state of one Tarnwick run: set at start-up, read by every
// thread. Plain values that only the UI thread touches stay plain; values
// that workers and the monitor read while others write are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tarnwick {

struct ProgramVersionTriple {
    int major;
    int minor;
    int build;
};
inline constexpr ProgramVersionTriple ProgramVersion{1, 3, 1002};
inline constexpr const char* ProgramName = "Tarnwick";

// The run state every worker and the monitor follow.
enum class RunState : int32_t { Idle = 0, Running = 1, Aborting = 2, StartFailed = 3 };

enum class ActionType : int32_t { Write = 0, Create = 1, Zero = 2, Reformat = 3 };

// RunState as every thread sees it: read and written whole without a lock,
// like an atomic, and every change wakes whoever waits for one (workers
// waiting for Running, the monitor waiting for a worker's end).
class RunStateCell {
public:
    RunState load() const { return value_.load(); }
    operator RunState() const { return value_.load(); }
    void store(RunState state);
    // Sets `desired` only while the state is `expected`; false otherwise.
    bool Exchange(RunState expected, RunState desired);
    RunStateCell& operator=(RunState state) {
        store(state);
        return *this;
    }

private:
    std::atomic<RunState> value_{RunState::Idle};
};

extern RunStateCell runState;

// The run's one wake-up: RunState changes and ended workers signal it.
// WaitForRunEvent returns when `done` holds or `timeout` has passed; it
// checks `done` first, so no signal between two looks is lost.
void SignalRunEvent();
bool WaitForRunEvent(std::chrono::milliseconds timeout, const std::function<bool()>& done);
extern std::atomic<ActionType> currentAction;

// Set by every attempt to start a run, cleared by every drive refresh.
// UI thread only.
extern bool refreshNeeded;

extern std::string programFolder;  // folder of the program file, no trailing slash
extern int debugMode;              // -d
extern int fileLogLevel;           // 0, 1 (-l) or 2 (-d)

// The time base of every start time and throughput: steady nanoseconds.
// counterFrequency is the number of ticks per second.
inline constexpr int64_t counterFrequency = 1'000'000'000;
inline int64_t CounterNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace tarnwick
