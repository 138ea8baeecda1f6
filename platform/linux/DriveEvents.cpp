#include "platform/linux/DriveEvents.h"

#include <libudev.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/SysRoot.h"

namespace tarnwick::platform {

namespace {

// The last element of a path ("loop3" of "/devices/virtual/block/loop3").
std::string LastElement(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Text(const char* text) { return text ? text : ""; }

}  // namespace

const char* DriveEventSource() { return ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel"; }

std::string DriveEventDisk(const std::string& devPath, const std::string& devType) {
    // A partition's sysfs folder sits in its disk's.
    return LastElement(devType == "partition" ? Parent(devPath) : devPath);
}

bool DriveEventMatters(const std::string& devPath, const std::string& devType) {
    if (devType != "disk" && devType != "partition") return false;
    const std::string disk = DriveEventDisk(devPath, devType);
    if (disk.empty()) return false;
    for (const std::string& drive : TestDrives())
        if (LastElement(drive) == disk) return true;
    // USB interfaces are named bus-port[.port]:config.interface below a
    // usbN root hub.
    return devPath.find("/usb") != std::string::npos;
}

DriveEventMonitor::~DriveEventMonitor() {
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
}

bool DriveEventMonitor::Open() {
    if (monitor_) return true;
    if (!udev_) udev_ = udev_new();
    if (!udev_) return false;
    monitor_ = udev_monitor_new_from_netlink(udev_, DriveEventSource());
    if (!monitor_) return false;
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
        const int error = errno;
        udev_monitor_unref(monitor_);
        monitor_ = nullptr;
        errno = error;
        return false;
    }
    return true;
}

int DriveEventMonitor::Fd() const { return monitor_ ? udev_monitor_get_fd(monitor_) : -1; }

bool DriveEventMonitor::Next(DriveEvent& event) {
    if (!monitor_) return false;
    // The socket does not block: no event waiting gives null.
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (!device) return false;
    event.action = Text(udev_device_get_action(device));
    event.devPath = Text(udev_device_get_devpath(device));
    event.devType = Text(udev_device_get_devtype(device));
    event.devNode = Text(udev_device_get_devnode(device));
    if (event.devNode.empty()) event.devNode = Text(udev_device_get_sysname(device));
    event.device = udev_device_get_devnum(device);
    udev_device_unref(device);
    return true;
}

}  // namespace tarnwick::platform
