// The progress monitor's view for --json: a "drive" event for a drive at
// every change of its phase and every --interval seconds while it works,
// and the "end" event with the run's counts once the monitor shows the
// outcome, which is said on standard error. Nothing else reaches standard
// output.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "cli/Printer.h"
#include "cli/ProgressEvents.h"
#include "common/ProcessState.h"
#include "drives/DriveTable.h"
#include "run/MonitorView.h"

namespace tarnwick::cli {

class JsonView : public MonitorView {
public:
    JsonView(EventFeed& feed, Printer& printer, const DriveTable& table, ActionType action, int interval);
    ~JsonView() override;

    void StartProgressBar(bool marquee) override;
    void RemovePartitionLines(int) override {}
    void AddStatusLine(int slot, const std::string& text, int image, int itemKind) override;
    void SetStatusLine(int slot, const std::string* text, int image, int itemKind) override;
    void SetProgress(int) override {}
    void ShowCompletion(bool failed) override;
    void EnableControls() override {}
    void FinishProgressBar(bool, bool) override {}

    bool Failed() const { return failed_; }

private:
    struct Line {
        bool shown = false;
        bool ended = false;
        std::string text;
        Json last;  // the drive's event as last measured
    };
    // Measures the drive (on the monitor's thread, during its pass) and
    // tells the event when its phase changed.
    void Measure(int slot, int image);
    void Tick();

    EventFeed& feed_;
    Printer& printer_;
    const DriveTable& table_;
    const ActionType action_;
    const int interval_;
    std::array<Line, MaxDrives> lines_{};
    int64_t start_ = 0;
    bool failed_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread ticker_;
};

}  // namespace tarnwick::cli
