// Drives plugged and pulled: a libudev monitor on the block subsystem, read
// from the Qt event loop. While no run is active, a burst of changes to USB
// disks (or the test drives) becomes one refresh of the drive tree that keeps
// the check marks of the drives still there; during a run the changes are
// only logged.
#pragma once

#include <string>

#include <QObject>
#include <QTimer>

struct udev;
struct udev_monitor;
struct udev_device;
class QSocketNotifier;

namespace tarnwick {

class MainWindow;

// How long the tree waits after the last change of a burst.
inline constexpr int HotplugSettleMs = 400;

// "udev" where udevd runs (its control socket exists), else "kernel": the
// kernel's own events still arrive, and devtmpfs makes the nodes.
const char* HotplugEventSource();

// Whether a block-device event concerns a drive Tarnwick may list: a disk or
// partition below a USB device, or a test drive or one of its partitions.
// devPath is the event's sysfs path (/devices/...), devType "disk" or
// "partition".
bool HotplugEventMatters(const std::string& devPath, const std::string& devType);

class DriveHotplug : public QObject {
    Q_OBJECT
public:
    // Starts watching at once; without a monitor (no netlink socket) the
    // window simply keeps refreshing by hand.
    explicit DriveHotplug(MainWindow& window);
    ~DriveHotplug() override;

    bool Watching() const { return monitor_ != nullptr; }

private:
    void ReadEvents();
    void Note(udev_device& device);
    void Settled();
    bool RunActive() const;

    MainWindow& window_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    QTimer settle_;
    std::string lastChange_;  // "add /dev/sdb", for the log line of the burst
    bool duringRun_ = false;  // changes seen while a run was active
    bool pending_ = false;    // changes seen while none was: refresh
};

// Rebuilds the drive tree after drives came or went: discovery (with its
// log lines) as Refresh Drives runs it, without the question, and each drive
// that is still there (same node, device number and disk sequence) keeps its
// check mark. UI thread, no run active.
void RefreshDrivesKeepingChecks(MainWindow& window);

}  // namespace tarnwick
