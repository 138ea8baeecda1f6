// The progress monitor's view in the helper: every call becomes a message
// to the window, at the monitor's own pace (a pass every 500 ms, only what
// changed); nothing waits for the window.
#pragma once

#include <atomic>

#include "helper/Outbox.h"
#include "run/MonitorView.h"

namespace tarnwick::helper {

class HelperView : public MonitorView {
public:
    explicit HelperView(Outbox& out) : out_(out) {}

    void StartProgressBar(bool marquee) override;
    void RemovePartitionLines(int slot) override;
    void AddStatusLine(int slot, const std::string& text, int image, int itemKind) override;
    void SetStatusLine(int slot, const std::string* text, int image, int itemKind) override;
    void SetProgress(int percent) override;
    // The banner is the window's to show and to wait for.
    void ShowCompletion(bool failed) override;
    void EnableControls() override;
    void FinishProgressBar(bool marquee, bool failed) override;

    bool Failed() const { return failed_; }

private:
    Outbox& out_;
    std::atomic<bool> failed_{true};
};

}  // namespace tarnwick::helper
