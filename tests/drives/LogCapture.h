// Collects the log lines (without their time prefix) that reach the pane.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/ProcessState.h"
#include "log/Log.h"

namespace tarnwick::test {

// Installs a log pane callback for its own lifetime and stores what the callback receives, so a
// test can run code and then query its log. The constructor saves and sets debugMode, and the
// destructor detaches the callback before restoring it. The mutex guards the stored lines, and
// queries work on a copy taken under it.
class LogCapture {
public:
    explicit LogCapture(bool debug = true) {
        savedDebug_ = debugMode;
        debugMode = debug ? 1 : 0;
        SetLogPane([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the first separator counts: "12:00 - a - b" is kept as "a - b".
            size_t dash = line.find(" - ");
            lines_.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
        });
    }
    ~LogCapture() {
        SetLogPane({});
        debugMode = savedDebug_;
    }
    // The callback holds this object's address, so a copy would not receive lines.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool Has(const std::string& line) const {
        auto all = Lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    size_t Count(const std::string& line) const {
        auto all = Lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }
    // The lines from the first that equals `first`, up to (not including)
    // the next line that starts with `stop`.
    std::vector<std::string> From(const std::string& first, const std::string& stop) const {
        auto all = Lines();
        std::vector<std::string> out;
        auto it = std::find(all.begin(), all.end(), first);
        if (it == all.end()) return out;
        out.push_back(*it++);
        // rfind at position 0 is a prefix test. The first line is already stored, so it may itself
        // start with `stop`.
        for (; it != all.end() && it->rfind(stop, 0) != 0; ++it) out.push_back(*it);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int savedDebug_ = 0;
};

}  // namespace tarnwick::test
