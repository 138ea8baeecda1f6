// The drives reached by this process itself (the window started as root):
// discovery here, a run's set-up and workers here, its progress monitor on
// a thread of this service, and drives plugged and pulled heard through
// libudev.
#pragma once

#include <memory>
#include <thread>

#include "app/service/DriveService.h"
#include "platform/linux/DriveEvents.h"

class QSocketNotifier;

namespace tarnwick {

class LocalDriveService : public DriveService {
    Q_OBJECT
public:
    LocalDriveService(DriveServiceEvents& events, QObject* parent);
    // Waits for the monitor of the last run, which may be on its way out.
    ~LocalDriveService() override;

    void List(ListFor purpose) override;
    void Run(const JobOptions& options, unsigned drives) override;
    void Abort() override;
    bool RunPending() const override { return false; }
    bool WatchingChanges() const override { return driveEvents_.Watching(); }

private:
    void ReadDriveEvents();

    DriveServiceEvents& events_;
    platform::DriveEventMonitor driveEvents_;
    QSocketNotifier* notifier_ = nullptr;
    std::thread monitor_;
    // The run's view, as long as its monitor may call it.
    std::unique_ptr<MonitorView> bridge_;
    std::unique_ptr<MonitorView> view_;
};

}  // namespace tarnwick
