#include "app/Hotplug.h"

#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include <QApplication>
#include <QPushButton>
#include <QSocketNotifier>

#include "app/ControlIds.h"
#include "app/DriveTree.h"
#include "app/MainWindow.h"
#include "common/ProcessState.h"
#include "log/Log.h"
#include "platform/linux/SysRoot.h"

namespace tarnwick {

const char* HotplugEventSource() { return ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel"; }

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

bool HotplugEventMatters(const std::string& devPath, const std::string& devType) {
    if (devType != "disk" && devType != "partition") return false;
    // A partition's sysfs folder sits in its disk's.
    const std::string disk = LastElement(devType == "partition" ? Parent(devPath) : devPath);
    if (disk.empty()) return false;
    for (const std::string& drive : platform::TestDrives())
        if (LastElement(drive) == disk) return true;
    // USB interfaces are named bus-port[.port]:config.interface below a
    // usbN root hub.
    return devPath.find("/usb") != std::string::npos;
}

DriveHotplug::DriveHotplug(MainWindow& window) : QObject(&window), window_(window) {
    settle_.setSingleShot(true);
    settle_.setInterval(HotplugSettleMs);
    connect(&settle_, &QTimer::timeout, this, &DriveHotplug::Settled);

    const char* source = HotplugEventSource();
    udev_ = udev_new();
    if (udev_) monitor_ = udev_monitor_new_from_netlink(udev_, source);
    if (monitor_ && (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr) < 0 ||
                     udev_monitor_enable_receiving(monitor_) < 0)) {
        udev_monitor_unref(monitor_);
        monitor_ = nullptr;
    }
    if (!monitor_) {
        LogWrite(LogDebug, "Drive changes are not watched (no %s event monitor: %s); refresh drives by hand.", source,
                 std::strerror(errno));
        return;
    }
    notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &DriveHotplug::ReadEvents);
    LogWrite(LogDebug, "Watching drive changes (%s events).", source);
}

DriveHotplug::~DriveHotplug() {
    delete notifier_;
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
}

bool DriveHotplug::RunActive() const {
    // The Exit button is off exactly while a run is active.
    auto* exitButton = window_.findChild<QPushButton*>(IdName(IdExit));
    return runState.load() != RunState::Idle || (exitButton && !exitButton->isEnabled());
}

void DriveHotplug::ReadEvents() {
    // The socket does not block: read until it is empty.
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        Note(*device);
        udev_device_unref(device);
    }
}

void DriveHotplug::Note(udev_device& device) {
    const std::string action = Text(udev_device_get_action(&device));
    if (action != "add" && action != "remove" && action != "change") return;
    if (!HotplugEventMatters(Text(udev_device_get_devpath(&device)), Text(udev_device_get_devtype(&device)))) return;
    std::string node = Text(udev_device_get_devnode(&device));
    if (node.empty()) node = Text(udev_device_get_sysname(&device));
    LogWrite(LogDebug, "Drive event (%s): %s %s", HotplugEventSource(), action.c_str(), node.c_str());

    lastChange_ = action + " " + node;
    if (RunActive()) duringRun_ = true;
    else pending_ = true;
    settle_.start();  // a burst of events becomes one refresh
}

void DriveHotplug::Settled() {
    const std::string change = lastChange_;
    if (duringRun_ || (pending_ && RunActive())) {
        // The drives of a run stay as they are; the user refreshes after it.
        LogWrite(LogNormal, "USB drives changed during the run (%s): refresh drives once the run is over.",
                 change.c_str());
        duringRun_ = false;
        if (RunActive()) pending_ = false;
    }
    if (!pending_) return;
    if (QApplication::activeModalWidget()) {
        // A question is open (Refresh Drives, a drive's confirmation, a file
        // dialog): the tree must not change under it. Look again later.
        settle_.start();
        return;
    }
    pending_ = false;
    LogWrite(LogNormal, "USB drives changed (%s), refreshing drives...", change.c_str());
    RefreshDrivesKeepingChecks(window_);
}

void RefreshDrivesKeepingChecks(MainWindow& window) {
    DriveTable& table = window.Table();
    using Identity = std::tuple<std::string, dev_t, uint64_t>;
    std::vector<Identity> checked;
    for (const auto& record : table.records)
        if (QTreeWidgetItem* item = TreeItemOf(record); item && item->checkState(0) == Qt::Checked)
            checked.emplace_back(record.devicePath, record.diskDevice, record.diskSequence);

    window.ProgressBar().setValue(0);
    FillDriveTree(window.Tree(), table);
    for (const auto& record : table.records) {
        QTreeWidgetItem* item = TreeItemOf(record);
        if (!item) continue;
        for (const Identity& identity : checked)
            if (identity == Identity(record.devicePath, record.diskDevice, record.diskSequence))
                item->setCheckState(0, Qt::Checked);
    }
    window.UpdateDriveCount();
}

}  // namespace tarnwick
