// Drives plugged and pulled: the kernel's (or udevd's) block-device events
// through a libudev monitor, and which of them concern a drive Tarnwick may
// list. No event loop of its own: the caller polls Fd() and reads with Next().
#pragma once

#include <sys/types.h>

#include <string>

struct udev;
struct udev_monitor;

namespace tarnwick::platform {

// "udev" where udevd runs (its control socket exists), else "kernel": the
// kernel's own events still arrive, and devtmpfs makes the nodes.
const char* DriveEventSource();

// Whether a block-device event concerns a drive Tarnwick may list: a disk or
// partition below a USB device, or a test drive or one of its partitions.
// devPath is the event's sysfs path (/devices/...), devType "disk" or
// "partition".
bool DriveEventMatters(const std::string& devPath, const std::string& devType);

// The whole disk an event's sysfs path belongs to ("sdb" for .../sdb/sdb1).
std::string DriveEventDisk(const std::string& devPath, const std::string& devType);

struct DriveEvent {
    std::string action;   // "add", "remove", "change", ...
    std::string devPath;  // sysfs path, /devices/...
    std::string devType;  // "disk", "partition"
    std::string devNode;  // /dev/sdb1; the kernel's name when it has no node
    dev_t device = 0;
};

class DriveEventMonitor {
public:
    DriveEventMonitor() = default;
    ~DriveEventMonitor();
    DriveEventMonitor(const DriveEventMonitor&) = delete;
    DriveEventMonitor& operator=(const DriveEventMonitor&) = delete;

    // Starts receiving the block subsystem's events from DriveEventSource().
    // False with errno when there is no event socket.
    bool Open();
    bool Watching() const { return monitor_ != nullptr; }
    // Readable when events wait; it never blocks.
    int Fd() const;
    // The next waiting event, any block device; false when none waits.
    bool Next(DriveEvent& event);

private:
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
};

}  // namespace tarnwick::platform
