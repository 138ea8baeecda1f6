// Drives plugged and pulled, as the drive service tells of them (a libudev
// monitor in this process, or the helper's word). While no run is active,
// a burst of changes to USB disks (or the test drives) becomes one refresh
// of the drive tree that keeps the check marks of the drives still there;
// after a run (until drives are refreshed) it only takes out the drives
// that went and adds the new ones, so that every other drive keeps its
// results; during a run the changes are only logged.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include "app/tree/DrivePanel.h"
#include "app/service/DriveService.h"
#include "drives/DriveTable.h"
#include "platform/linux/DriveEvents.h"

namespace tarnwick {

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
    // Without changes heard of (no netlink socket) the window simply keeps
    // refreshing by hand.
    DriveHotplug(QObject* parent, DrivePanel& panel);

    bool Watching() const;
    // A change the drive service heard of: `change` is for the log line of
    // the burst.
    void NoteChange(const std::string& change);

private:
    void Settled();
    bool RunActive() const;

    DrivePanel& panel_;
    QTimer settle_;
    std::string lastChange_;  // "add /dev/sdb", for the log line of the burst
    bool duringRun_ = false;  // changes seen while a run was active
    bool pending_ = false;    // changes seen while none was: refresh
};

// Shows what a list of the drive service brought, as its purpose says:
// - Fill: the table filled afresh and the tree rebuilt (the window's start).
// - KeepChecks: the same, and each drive that is still there (same node,
//   device number, disk sequence, serial and size) keeps its check mark:
//   Refresh Drives, so that the sticks of a run are checked again for the
//   next, and drives that came or went. No run active.
// - AfterRun: while refreshNeeded is set after a run, the lines of each
//   drive that is no longer the one listed (pulled, or another disk under
//   its name) go and its record is cleared; the disks not in the table come
//   into the free slots with lines of their own, unchecked. Every drive
//   still there keeps its record, identity and job fields included, its
//   status lines and its check mark. refreshNeeded stays set: the next run
//   still asks for Refresh Drives, since the kept drives are as they were
//   before the run.
// - VolumesAfterRun: at the end of a run, each drive of the run that is
//   still the one listed shows its volumes as they are now (its line's
//   volume list and its partition lines, mount points the take-over
//   unmounted gone), its status lines kept. A drive that went is left to
//   the hotplug.
// UI thread, no run active.
void ShowListedDrives(DrivePanel& panel, ListFor purpose, const DriveList& list);

}  // namespace tarnwick
