/*
 * Builds the JSON events of a run and hands them out. DriveEvent, EndEvent and their helpers turn
 * counters and times into one object; EventFeed::Publish writes it as one line, keeps it as the
 * latest of its kind and queues it for the open watchers. A watcher begins with the kept state and
 * then takes the lines through Next until it is closed. The feed's mutex covers the state, the
 * queues and the output, so that all see the events in one order.
 */
#include "cli/ProgressEvents.h"

#include <algorithm>
#include <cmath>

#include "run/ProgressMonitor.h"
#include "run/TimeLeft.h"

namespace tarnwick::cli {

namespace {

constexpr double MiB = 1048576.0;
// Tiles kept for the state: more ports than any hub has.
constexpr size_t MostDrives = 64;
// A watcher that has not read this many lines is too slow to follow: it is
// closed, and comes back (a page's event source does) to the state.
constexpr size_t MostUnread = 4096;

Json TextOrNull(const std::string& text) { return text.empty() ? Json() : Json(text); }

// Figures to a sensible precision: `scale` 100 keeps two decimals.
double Rounded(double value, double scale) { return std::round(value * scale) / scale; }

bool Ended(const std::string& phase) {
    return phase == "done" || phase == "failed" || phase == "aborted" || phase == "skipped";
}

// What the drive's working step is measured on, bytes and whole.
std::pair<uint64_t, uint64_t> WorkingMeasure(const DriveRecord& drive, ActionType action) {
    // Writing counts against the image, the other actions against the drive's whole size.
    if (action == ActionType::Write) return {drive.imageBytes.load(), drive.imageSize.load()};
    return {drive.driveBytes.load(), drive.diskSize};
}

}  // namespace

const char* CapacityWord(CapacityOutcome outcome) {
    switch (outcome) {
        case CapacityOutcome::Genuine: return "genuine";
        case CapacityOutcome::Fake: return "fake";
        case CapacityOutcome::Failed: return "failed";
        default: return "";
    }
}

const char* PhaseOf(DriveStatus status) {
    switch (status) {
        case DriveStatus::Waiting: return "waiting";
        case DriveStatus::Verifying: return "verifying";
        case DriveStatus::Done: return "done";
        case DriveStatus::Failed: return "failed";
        case DriveStatus::Aborted: return "aborted";
        // Every other status, such as Working or Extending, is shown as writing.
        default: return "writing";
    }
}

double TransferRate(const DriveRecord& drive, ActionType action) {
    const int64_t start = drive.startTime.load();
    int64_t end = drive.endTime.load();
    // The rate is the copying's alone, so a verification ends the span where it begins. With 4096
    // MiB, a start at 0 s, verification at 40 s and the end at 70 s, it is 4096 / 40 = 102.4
    // MiB/s, not 58.5.
    if (drive.verifyAfter && drive.verifyStartTime.load() > start) end = drive.verifyStartTime.load();
    if (end <= start) return 0.0;
    const uint64_t bytes = action == ActionType::Write ? drive.imageSize.load() : drive.diskSize;
    return static_cast<double>(bytes) / MiB / (static_cast<double>(end - start) / static_cast<double>(counterFrequency));
}

Json DriveEvent(const DriveRecord& drive, ActionType action, const DriveNote& note) {
    const DriveStatus status = drive.status.load();
    auto [bytes, total] = WorkingMeasure(drive, action);
    // Both stay null unless a branch below fills them, so that an unknown figure is not read as 0.
    Json rate;
    Json left;
    if (note.phase == "writing" || note.phase == "verifying") {
        if (status == DriveStatus::Working || status == DriveStatus::Verifying) {
            const DriveProgress p = MeasureDriveProgress(drive, action, status, CounterNow());
            bytes = p.bytes;
            total = p.whole;
            rate = Rounded(p.seconds > 0 ? static_cast<double>(p.bytes) / MiB / p.seconds : 0.0, 100);
            if (const double seconds = DriveTimeLeft(drive, action); seconds >= 0) left = Rounded(seconds, 10);
        } else if (status == DriveStatus::Extending) {
            bytes = total;  // written and read back: the partition is grown
        } else {
            bytes = 0;  // a reformat: its steps are not measured
        }
    } else if (note.phase == "done") {
        bytes = total;
        rate = Rounded(TransferRate(drive, action), 100);
    } else if (note.phase == "waiting" || note.phase == "skipped") {
        bytes = 0;
    } else if (drive.verifyStartTime.load() > 0) {
        // Failed or aborted: as far as its last step came.
        bytes = action == ActionType::Write ? drive.driveBytes.load() : drive.imageBytes.load();
        // Verification is counted on the other side than the copy: driveBytes after a write, where
        // total is the image's size already, and imageBytes otherwise, so that total has to change
        // too.
        if (action != ActionType::Write) total = drive.imageSize.load();
    }
    const std::string serial = note.serial.empty() ? drive.serialNumber : note.serial;
    const Json capacity = TextOrNull(CapacityWord(drive.capacity.load()));
    // bytes is capped at total, so that a reader's percent never passes 100.
    return {
        {"event", "drive"},
        {"disk", drive.diskNumber},
        {"device", drive.devicePath},
        {"serial", TextOrNull(serial)},
        {"port", TextOrNull(drive.usbPort)},
        {"slot", TextOrNull(note.slot)},
        {"size", drive.diskSize},
        {"phase", note.phase},
        {"bytes", std::min(bytes, total)},
        {"total", total},
        {"rate", rate},
        {"left_s", left},
        {"status", note.status.empty() && note.phase == "waiting" ? std::string("Waiting.") : note.status},
        {"capacity", capacity},
    };
}

Json EndEvent(unsigned done, unsigned failed, unsigned aborted, int64_t start) {
    const double seconds = static_cast<double>(CounterNow() - start) / static_cast<double>(counterFrequency);
    return {{"event", "end"},
            {"done", done},
            {"failed", failed},
            {"aborted", aborted},
            {"seconds", Rounded(seconds, 1000)}};
}

// The prefix keeps a port and a device of the same text apart. A stick put into a port takes over
// the tile of the one before it, having the same key.
std::string DriveKey(const Json& event) {
    const auto port = event.find("port");
    if (port != event.end() && port->is_string()) return "port " + port->get<std::string>();
    const auto device = event.find("device");
    return device != event.end() && device->is_string() ? "device " + device->get<std::string>() : std::string();
}

std::string ImageName(const std::string& image) {
    std::string name = image;
    const size_t scheme = name.find("://");
    // Cut before the last slash is sought, as a query may hold slashes of its own.
    if (scheme != std::string::npos)
        if (const size_t cut = name.find_first_of("?#", scheme); cut != std::string::npos) name.erase(cut);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const size_t slash = name.rfind('/');
    // With the scheme's colon at 5, its slashes lie at 6 and 7, so a last slash at 7 or below
    // means that no path follows the host.
    if (scheme != std::string::npos && slash <= scheme + 2) {
        // An address without a path: its host, never a user or password.
        name.erase(0, scheme + 3);
        if (const size_t at = name.rfind('@'); at != std::string::npos) name.erase(0, at + 1);
        return name;
    }
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string JsonText(const Json& value) {
    // No indent keeps the event on one line. Bytes that are not valid UTF-8 become the replacement
    // character, where dump would by default throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

EventFeed::EventFeed(std::function<void(const std::string&)> out) : out_(std::move(out)) {}

void EventFeed::Publish(const Json& event) {
    const std::string line = JsonText(event);
    std::lock_guard<std::mutex> lock(mutex_);
    // Called with the lock held, so out_ must not call back into the feed: one thread cannot take
    // the mutex twice.
    if (out_) out_(line);
    const std::string kind = event.value("event", "");
    if (kind == "run") {
        run_ = event;
    } else if (kind == "count") {
        count_ = event;
    } else if (kind == "end") {
        end_ = event;
    } else if (kind == "line") {
        line_ = event;
    } else if (kind == "drive") {
        const std::string key = DriveKey(event);
        // A known drive keeps its place in order_, which is that of first appearance; order_ and
        // drives_ hold the same keys.
        if (!drives_.count(key)) {
            if (drives_.size() >= MostDrives) {
                // The oldest tile whose drive has ended goes, else the oldest.
                auto gone = std::find_if(order_.begin(), order_.end(),
                                         [&](const std::string& k) { return Ended(drives_[k].value("phase", "")); });
                if (gone == order_.end()) gone = order_.begin();
                // The map goes first, as gone points at the key inside order_.
                drives_.erase(*gone);
                order_.erase(gone);
            }
            order_.push_back(key);
        }
        drives_[key] = event;
    }
    for (const auto& watcher : watchers_) {
        if (watcher->closed) continue;
        if (watcher->lines.size() >= MostUnread) {
            watcher->closed = true;
            // The unread lines go at once, so that Next reports the close without handing them
            // out.
            watcher->lines.clear();
            continue;
        }
        watcher->lines.push_back(line);
    }
    changed_.notify_all();
}

std::vector<std::string> EventFeed::StateLinesLocked() const {
    std::vector<std::string> lines;
    if (!run_.is_null()) lines.push_back(JsonText(run_));
    if (!line_.is_null()) lines.push_back(JsonText(line_));
    if (!count_.is_null()) lines.push_back(JsonText(count_));
    for (const std::string& key : order_) lines.push_back(JsonText(drives_.at(key)));
    // The end comes last, so that a late watcher meets the outcome after the drives it sums up.
    if (!end_.is_null()) lines.push_back(JsonText(end_));
    return lines;
}

std::string EventFeed::Status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json drives = Json::array();
    for (const std::string& key : order_) drives.push_back(drives_.at(key));
    if (!line_.is_null()) return JsonText(line_);
    return JsonText({{"run", run_}, {"count", count_}, {"drives", drives}, {"end", end_}});
}

std::shared_ptr<EventFeed::Watcher> EventFeed::Watch(size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watchers_.size() >= limit) return nullptr;
    auto watcher = std::make_shared<Watcher>();
    // The state is copied and the watcher added under one lock: an event is either in the state or
    // queued after it, neither missed nor told twice.
    for (std::string& line : StateLinesLocked()) watcher->lines.push_back(std::move(line));
    // After Close a newcomer still gets the state, then the end.
    watcher->closed = closed_;
    watchers_.push_back(watcher);
    return watcher;
}

void EventFeed::Forget(const std::shared_ptr<Watcher>& watcher) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(watchers_, watcher);
    changed_.notify_all();
}

void EventFeed::WaitForWatchers(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return watchers_.empty(); });
}

bool EventFeed::Next(const std::shared_ptr<Watcher>& watcher, std::chrono::milliseconds wait, std::string& line,
                     bool& closed) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return !watcher->lines.empty() || watcher->closed; });
    // The close is told only once the queue is empty, so lines published before Close are still
    // read. False with closed unset means that the wait ran out.
    closed = watcher->closed && watcher->lines.empty();
    if (watcher->lines.empty()) return false;
    line = std::move(watcher->lines.front());
    watcher->lines.pop_front();
    return true;
}

void EventFeed::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (const auto& watcher : watchers_) watcher->closed = true;
    changed_.notify_all();
}

}  // namespace tarnwick::cli
