// The window's side of the progress monitor: every call from the monitor
// thread becomes a queued call on the UI thread. Only the completion banner
// is waited for. The same view shows a run of the drive helper: its
// messages make these calls on the UI thread, where each acts at once.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "app/run/RunPanel.h"
#include "drives/DriveTable.h"
#include "run/MonitorView.h"

class QTreeWidgetItem;

namespace tarnwick {

class MonitorBridge : public MonitorView {
public:
    explicit MonitorBridge(RunPanel& window) : window_(&window) {}

    void StartProgressBar(bool marquee) override;
    void RemovePartitionLines(int slot) override;
    void AddStatusLine(int slot, const std::string& text, int image, int itemKind) override;
    void SetStatusLine(int slot, const std::string* text, int image, int itemKind) override;
    void SetProgress(int percent) override;
    void ShowCompletion(bool failed) override;
    void EnableControls() override;
    void FinishProgressBar(bool marquee, bool failed) override;

private:
    template <typename Call>
    void Post(Call call);

    // The line's own text with the drive's time left appended while it works
    // (monitor thread).
    std::string LineText(int slot, const std::string* text, int image);

    RunPanel* window_;
    // When the monitor started the run's bar: how long the run took.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    // What the monitor last gave each slot's status line, and whether the
    // drive has ended; touched on the monitor thread only.
    std::array<std::string, MaxDrives> baseTexts_;
    std::array<std::string, MaxDrives> shownTexts_;
    std::array<bool, MaxDrives> ended_{};
    // The status line of each slot; touched on the UI thread only. Shared
    // with the queued calls, which may run after the bridge is gone.
    using StatusItems = std::array<QTreeWidgetItem*, MaxDrives>;
    std::shared_ptr<StatusItems> statusItems_ = std::make_shared<StatusItems>();
};

}  // namespace tarnwick
