// The parts of the window a run shows itself on, beside the drives': the
// controls given back, the banner, the desktop's notice of the run's end.
#pragma once

#include <QString>

#include "app/tree/DrivePanel.h"

class QWidget;

namespace tarnwick {

struct CompletionBanner;

class RunPanel : public DrivePanel {
public:
    // The widget the run's boxes open over; its thread is the UI thread.
    virtual QWidget& Widget() = 0;
    // Off around a run, on again at its end.
    virtual void EnableControls(bool enable) = 0;
    // The modal banner (UI thread); count: how the run's drives ended;
    // seconds: how long the run took (below 0: not told).
    virtual int CompletionDialog(const CompletionBanner& banner, const QString& count = {}, double seconds = -1) = 0;
    // A desktop notification of a run's end, where it is wanted.
    virtual void NotifyRunEnd(const QString& text, const QString& count, double seconds) = 0;

protected:
    ~RunPanel() = default;
};

}  // namespace tarnwick
