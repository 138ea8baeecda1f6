// The progress monitor's view on a terminal: one line per drive with the
// status text the monitor builds and an estimate of the time left, redrawn
// in place on a terminal, printed as plain lines every few seconds
// elsewhere; at the end each drive's final line, the outcome and the run's
// total throughput.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "cli/Printer.h"
#include "common/ProcessState.h"
#include "drives/DriveTable.h"
#include "run/MonitorView.h"

namespace tarnwick::cli {

class TerminalView : public MonitorView {
public:
    TerminalView(Printer& printer, const DriveTable& table, ActionType action, bool bootOnly, int plainInterval);
    ~TerminalView() override;

    void StartProgressBar(bool marquee) override;
    void RemovePartitionLines(int) override {}
    void AddStatusLine(int slot, const std::string& text, int image, int itemKind) override;
    void SetStatusLine(int slot, const std::string* text, int image, int itemKind) override;
    void SetProgress(int percent) override;
    void ShowCompletion(bool failed) override;
    void EnableControls() override {}
    void FinishProgressBar(bool, bool) override {}

    // The run's outcome, once ShowCompletion has been called.
    bool Failed() const { return failed_; }

private:
    struct Line {
        bool shown = false;
        bool ended = false;
        std::string text;
        std::string left;
    };
    std::string Label(int slot) const;
    std::string LineText(int slot) const;
    void Tick();
    void StopTicker();

    Printer& printer_;
    const DriveTable& table_;
    const ActionType action_;
    const bool bootOnly_;
    const int plainInterval_;
    std::array<Line, MaxDrives> lines_{};
    int percent_ = 0;
    int64_t start_ = 0;
    bool failed_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool dirty_ = false;
    std::thread ticker_;
};

}  // namespace tarnwick::cli
