// Drives plugged and pulled: a libudev monitor on the block subsystem, read
// from the Qt event loop. While no run is active, a burst of changes to USB
// disks (or the test drives) becomes one refresh of the drive tree that keeps
// the check marks of the drives still there; after a run (until drives are
// refreshed) it only takes out the drives that went and adds the new ones,
// so that every other drive keeps its results; during a run the changes
// are only logged.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include "drives/DriveTable.h"
#include "platform/linux/DriveEvents.h"

class QSocketNotifier;

namespace tarnwick {

class MainWindow;

// How long the tree waits after the last change of a burst.
inline constexpr int HotplugSettleMs = 400;

// The event source and filter, shared with tarnwick-cli's station
// (platform/linux/DriveEvents.h).
inline const char* HotplugEventSource() { return platform::DriveEventSource(); }
inline bool HotplugEventMatters(const std::string& devPath, const std::string& devType) {
    return platform::DriveEventMatters(devPath, devType);
}

class DriveHotplug : public QObject {
    Q_OBJECT
public:
    // Starts watching at once; without a monitor (no netlink socket) the
    // window simply keeps refreshing by hand. With watchHere false the
    // changes come from the drive helper (NoteChange) instead.
    explicit DriveHotplug(MainWindow& window, bool watchHere = true);
    ~DriveHotplug() override;

    bool Watching() const { return monitor_.Watching(); }
    // A change seen elsewhere (the helper's drivesChanged), taken as an
    // event of this monitor: `change` is for the log line of the burst.
    void NoteChange(const std::string& change);

private:
    void ReadEvents();
    void Note(const platform::DriveEvent& event);
    void Settled();
    bool RunActive() const;

    MainWindow& window_;
    platform::DriveEventMonitor monitor_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer settle_;
    std::string lastChange_;  // "add /dev/sdb", for the log line of the burst
    bool duringRun_ = false;  // changes seen while a run was active
    bool pending_ = false;    // changes seen while none was: refresh
};

// Rebuilds the drive tree after drives came or went: discovery (with its
// log lines) as Refresh Drives runs it, without the question, and each drive
// that is still there (same node, device number and disk sequence) keeps its
// check mark. UI thread, no run active. Through the helper, the list is
// asked for and the tree rebuilt once it comes (RefillDrivesKeepingChecks).
void RefreshDrivesKeepingChecks(MainWindow& window);
// The same around `fill`, which fills the table and builds the tree.
void RefillDrivesKeepingChecks(MainWindow& window, const std::function<void()>& fill);

// Where the drive list after a run comes from: this process's discovery,
// or the helper's list.
struct DriveListing {
    // Whether the record's disk is still the one listed.
    std::function<bool(const DriveRecord& record)> stillListed;
    // Puts the arrived disks into the free slots of the table; their slots.
    std::function<std::vector<size_t>()> arrivals;
    // A kept drive's partitions and style as they are now; false when unknown.
    std::function<bool(const DriveRecord& record, std::vector<PartitionRecord>& partitions, PartitionStyle& style)>
        volumesNow;
};
// This process's discovery as a listing.
DriveListing DiscoveredListing(DriveTable& table);

// After a run, while refreshNeeded is set: the lines of each drive that is
// no longer the one listed (pulled, or another disk under its name) go and
// its record is cleared; the disks not in the table are discovered into
// the free slots and get lines of their own, unchecked. Every drive still
// there keeps its record, identity and job fields included, its status
// lines and its check mark. refreshNeeded stays set: the next run still
// asks for Refresh Drives, since the kept drives are as they were before
// the run. UI thread, no run active.
void UpdateDrivesAfterRun(MainWindow& window);
void UpdateDrivesAfterRun(MainWindow& window, const DriveListing& listing);

// At the end of a run: each drive of the run that is still the one listed
// shows its volumes as they are now (its line's volume list and its
// partition lines, mount points the take-over unmounted gone), its status
// lines kept. A drive that went is left to the hotplug. UI thread, no run
// active.
void ShowVolumesAfterRun(MainWindow& window);
void ShowVolumesAfterRun(MainWindow& window, const DriveListing& listing);

}  // namespace tarnwick
