// Progress as data: the events a run or a station tells as JSON objects
// ("run" at the start, "drive" for each drive as it moves on, "count" for a
// station's counts, "end" last), one line each, for standard output and for
// whoever watches the station's page. The feed keeps the state they add up
// to (the run, the counts, each drive's last event, the end), which a new
// watcher is given first. The fields are those of tarnwick-cli(1); their
// meanings never change.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ProcessState.h"
#include "drives/DriveTable.h"

namespace tarnwick::cli {

// The events' objects keep their fields in the order they are made.
using Json = nlohmann::ordered_json;

// "waiting", "writing", "verifying", "done", "failed", "aborted" for a
// drive's status; extending and reformatting count as writing.
const char* PhaseOf(DriveStatus status);

// "genuine", "fake", "failed"; "" while the check has not run.
const char* CapacityWord(CapacityOutcome outcome);

// The transfer's average rate in MiB/s (its verification not counted): what
// a drive's last line tells once it is done.
double TransferRate(const DriveRecord& drive, ActionType action);

// What a drive event tells besides the record's own fields.
struct DriveNote {
    std::string phase;   // PhaseOf, or "skipped"
    std::string status;  // the drive's status text, as its line shows it
    std::string serial;  // empty: the record's
    std::string slot;    // the port's label, empty when none
};

// A "drive" event for the record as it is now: its progress measured as the
// monitor measures it while it works; once it is done its bytes are its
// total and its rate the transfer's.
Json DriveEvent(const DriveRecord& drive, ActionType action, const DriveNote& note);

// The "end" event: `seconds` since the counter reading `start`.
Json EndEvent(unsigned done, unsigned failed, unsigned aborted, int64_t start);

// The tile a drive event belongs to: its USB port, else its device.
std::string DriveKey(const Json& event);

// The file name of an image path or address: what the events show of it.
std::string ImageName(const std::string& image);

class EventFeed {
public:
    // What one watcher has not read yet.
    struct Watcher {
        std::deque<std::string> lines;
        bool closed = false;  // no line will follow those left
    };

    // `out`: where each event's line goes as it is published (standard
    // output), or none.
    explicit EventFeed(std::function<void(const std::string&)> out = {});

    // Tells the event (its line written at once) and adds it to the state.
    void Publish(const Json& event);

    // {"run":…,"count":…,"drives":[…],"end":…}: the state now, each part
    // null until its first event; for the line's server its last "line"
    // event.
    std::string Status() const;

    // A new watcher, handed the state's events first. Null once `limit`
    // watchers are there.
    std::shared_ptr<Watcher> Watch(size_t limit);
    void Forget(const std::shared_ptr<Watcher>& watcher);
    // The watcher's next line; false after `wait` without one, or once it is
    // closed and read to its end (`closed` says which).
    bool Next(const std::shared_ptr<Watcher>& watcher, std::chrono::milliseconds wait, std::string& line,
              bool& closed);
    // Every watcher is closed: they read what is left and end.
    void Close();
    // Waits up to `wait` for every watcher to be forgotten.
    void WaitForWatchers(std::chrono::milliseconds wait);

private:
    std::vector<std::string> StateLinesLocked() const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void(const std::string&)> out_;
    Json run_;
    Json count_;
    Json end_;
    Json line_;  // the line's server: its last "line" event, which is its state
    std::map<std::string, Json> drives_;  // by DriveKey
    std::deque<std::string> order_;                 // the keys, oldest first
    std::vector<std::shared_ptr<Watcher>> watchers_;
    bool closed_ = false;
};

// A compact JSON text; invalid UTF-8 in a string becomes U+FFFD.
std::string JsonText(const Json& value);

}  // namespace tarnwick::cli
