/*
 * Gathers bursts of drive events into one update of the tree. Each event that matters restarts a
 * settle timer and is marked as seen during a run or outside one. When the timer runs out, Settled
 * logs the change, waits for an open dialog, updates around the last run's results or refreshes in
 * full. The list comes from driveHelper, which is asked and answers later, or from discovery in
 * this process; the functions that take a DriveListing or a fill work the same for either source.
 */
#include "app/Hotplug.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include <QApplication>
#include <QPushButton>
#include <QSocketNotifier>

#include "app/ControlIds.h"
#include "app/DriveHelper.h"
#include "app/DriveTree.h"
#include "app/MainWindow.h"
#include "common/ProcessState.h"
#include "common/Text.h"
#include "drives/Discovery.h"
#include "drives/DriveText.h"
#include "log/Log.h"
#include "platform/linux/DiskEnumeration.h"
#include "platform/linux/SysRoot.h"
#include "run/MonitorView.h"

namespace tarnwick {

DriveHotplug::DriveHotplug(MainWindow& window, bool watchHere) : QObject(&window), window_(window) {
    // The timer is set up before the early return, because changes handed to NoteChange need it
    // even when nothing is watched here.
    settle_.setSingleShot(true);
    settle_.setInterval(HotplugSettleMs);
    connect(&settle_, &QTimer::timeout, this, &DriveHotplug::Settled);
    if (!watchHere) return;

    const char* source = HotplugEventSource();
    if (!monitor_.Open()) {
        LogWrite(LogDebug, "Drive changes are not watched (no %s event monitor: %s); refresh drives by hand.", source,
                 std::strerror(errno));
        return;
    }
    notifier_ = new QSocketNotifier(monitor_.Fd(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &DriveHotplug::ReadEvents);
    LogWrite(LogDebug, "Watching drive changes (%s events).", source);
}

// The notifier goes before monitor_, whose descriptor it watches. Left to the QObject parent it
// would be deleted only after the members were destroyed.
DriveHotplug::~DriveHotplug() { delete notifier_; }

bool DriveHotplug::RunActive() const {
    // The Exit button is off exactly while a run is active.
    auto* exitButton = window_.findChild<QPushButton*>(IdName(IdExit));
    // Either sign is enough. If the button is not found, runState alone decides.
    return runState.load() != RunState::Idle || (exitButton && !exitButton->isEnabled());
}

void DriveHotplug::ReadEvents() {
    // The socket does not block: read until it is empty.
    platform::DriveEvent event;
    while (monitor_.Next(event)) Note(event);
}

void DriveHotplug::Note(const platform::DriveEvent& event) {
    const std::string& action = event.action;
    // Other udev actions, such as "bind", start no refresh.
    if (action != "add" && action != "remove" && action != "change") return;
    if (!HotplugEventMatters(event.devPath, event.devType)) return;
    const std::string& node = event.devNode;
    LogWrite(LogDebug, "Drive event (%s): %s %s", HotplugEventSource(), action.c_str(), node.c_str());

    NoteChange(action + " " + node);
}

void DriveHotplug::NoteChange(const std::string& change) {
    lastChange_ = change;
    // Decided when the event comes, not when the burst settles: the run may start or end in
    // between.
    if (RunActive()) duringRun_ = true;
    else pending_ = true;
    // start() on a running timer begins the wait anew: with 400 ms, events at 0, 300 and 600 ms
    // settle once, at 1000 ms. Only the last of them is named in the log.
    settle_.start();  // a burst of events becomes one refresh
}

void DriveHotplug::Settled() {
    const std::string change = lastChange_;
    if (duringRun_ || (pending_ && RunActive())) {
        // The drives of a run stay as they are; the user refreshes after it.
        LogWrite(LogNormal, "USB drives changed during the run (%s): refresh drives once the run is over.",
                 change.c_str());
        duringRun_ = false;
        // A refresh owed from before the run is dropped while the run is active. If the run has
        // ended by now, pending_ stays as it is: true goes on to the refresh below, false leaves
        // the tree alone.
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
    if (refreshNeeded) {
        // After a run: its results stay in view while sticks are pulled one
        // by one.
        LogWrite(LogNormal, "USB drives changed (%s): the drives of the last run keep their status until drives are "
                 "refreshed.", change.c_str());
        UpdateDrivesAfterRun(window_);
        return;
    }
    LogWrite(LogNormal, "USB drives changed (%s), refreshing drives...", change.c_str());
    RefreshDrivesKeepingChecks(window_);
}

void RefreshDrivesKeepingChecks(MainWindow& window) {
    // Returns as soon as the list is asked for; the tree is still the old one then.
    if (driveHelper) return driveHelper->List(DriveHelper::ListFor::KeepChecks);
    RefillDrivesKeepingChecks(window, [&window] { FillDriveTree(window.Tree(), window.Table()); });
}

void RefillDrivesKeepingChecks(MainWindow& window, const std::function<void()>& fill) {
    DriveTable& table = window.Table();
    using Identity = std::tuple<std::string, dev_t, uint64_t>;
    // Copies, not pointers, since fill replaces the records. The device number and disk sequence
    // guard against a reused name: another stick that turns up as /dev/sdb has a new sequence and
    // stays unchecked.
    std::vector<Identity> checked;
    for (const auto& record : table.records)
        if (QTreeWidgetItem* item = TreeItemOf(record); item && item->checkState(0) == Qt::Checked)
            checked.emplace_back(record.devicePath, record.diskDevice, record.diskSequence);

    window.ProgressBar().setValue(0);
    fill();
    for (const auto& record : table.records) {
        QTreeWidgetItem* item = TreeItemOf(record);
        if (!item) continue;
        for (const Identity& identity : checked)
            if (identity == Identity(record.devicePath, record.diskDevice, record.diskSequence))
                item->setCheckState(0, Qt::Checked);
    }
    window.UpdateDriveCount();
}

// The arrivals call keeps a reference to the table, so the listing must not outlive it.
DriveListing DiscoveredListing(DriveTable& table) {
    DriveListing listing;
    listing.stillListed = [](const DriveRecord& record) { return StillListed(record); };
    listing.arrivals = [&table] {
        // Gathered at the time of the call, so a disk whose record was cleared just before counts
        // as arrived.
        std::vector<std::string> kept;
        for (const auto& record : table.records)
            if (record.InUse()) kept.push_back(platform::DiskNameOf(record.devicePath));
        return DiscoverArrivedDrives([&kept](const std::string& disk) {
            return std::find(kept.begin(), kept.end(), disk) != kept.end();
        });
    };
    listing.volumesNow = [](const DriveRecord& record, std::vector<PartitionRecord>& partitions,
                            PartitionStyle& style) { return ReadVolumesNow(record, partitions, style); };
    return listing;
}

void UpdateDrivesAfterRun(MainWindow& window) {
    if (driveHelper) return driveHelper->List(DriveHelper::ListFor::AfterRun);
    UpdateDrivesAfterRun(window, DiscoveredListing(window.Table()));
}

// The order matters: drives that went are cleared first, which frees their slots and lets another
// disk under the same name be found as an arrival. The volumes are read last, over the table as it
// then stands.
void UpdateDrivesAfterRun(MainWindow& window, const DriveListing& listing) {
    DriveTable& table = window.Table();
    QTreeWidget& tree = window.Tree();
    // A drive that went takes its lines along; its slot is free again.
    for (auto& record : table.records) {
        if (!record.InUse() || listing.stillListed(record)) continue;
        // Logged before the record is cleared, while its name and path are still there.
        LogWrite(LogNormal, "   Removing USB Drive [%s] (%s) from list: it is no longer there.",
                 ShownName(record), Printable(record.devicePath).c_str());
        delete TreeItemOf(record);  // its status and partition lines with it
        ForgetDriveLines(record);
        record.Clear();
    }
    const std::vector<size_t> added = listing.arrivals();
    for (size_t slot : added) {
        // In table order, as a full refresh would list it.
        int index = 0;
        // The line's place is the number of lines held by earlier slots, not the slot itself: with
        // slots 0 and 3 shown, an arrival in slot 2 goes to index 1.
        for (size_t before = 0; before < slot; ++before)
            if (TreeItemOf(table.records[before])) ++index;
        AddDriveLines(tree, table.records[slot], index);
    }
    // The kernel may have read a written drive's new table only now.
    ShowVolumesAfterRun(window, listing);
    window.UpdateDriveCount();
}

void ShowVolumesAfterRun(MainWindow& window) {
    if (driveHelper) return driveHelper->List(DriveHelper::ListFor::VolumesAfterRun);
    ShowVolumesAfterRun(window, DiscoveredListing(window.Table()));
}

void ShowVolumesAfterRun(MainWindow& window, const DriveListing& listing) {
    QTreeWidget& tree = window.Tree();
    for (auto& record : window.Table().records) {
        QTreeWidgetItem* line = TreeItemOf(record);
        if (!record.InUse() || !record.selected || !line) continue;
        // Read into locals, so that a drive whose volumes are unknown keeps its record and lines
        // untouched.
        std::vector<PartitionRecord> partitions;
        PartitionStyle style = record.partitionStyle;
        if (!listing.volumesNow(record, partitions, style)) continue;
        // Backwards, because deleting a child moves the later ones down by one. Children with
        // another role, such as status lines, stay.
        for (int i = line->childCount() - 1; i >= 0; --i)
            if (line->child(i)->data(0, Qt::UserRole).toInt() == ItemPartition) delete line->child(i);
        // Replaced only after the old lines are deleted and before the new ones are made: the old
        // partition records pointed at the deleted lines, and AddPartitionLines works from the
        // record.
        record.partitions = std::move(partitions);
        record.partitionStyle = style;
        AddPartitionLines(*line, record);
        SetDriveTreeText(tree, *line, QString::fromStdString(DriveText(record)));
    }
    FitDriveTreeColumn(tree);
}

}  // namespace tarnwick
