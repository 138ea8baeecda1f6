#include "app/tree/Hotplug.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include <QApplication>
#include <QProgressBar>

#include "app/tree/DriveTree.h"
#include "common/ProcessState.h"
#include "common/Text.h"
#include "drives/DriveText.h"
#include "log/Log.h"
#include "run/MonitorView.h"

namespace tarnwick {

DriveHotplug::DriveHotplug(QObject* parent, DrivePanel& panel) : QObject(parent), panel_(panel) {
    settle_.setSingleShot(true);
    settle_.setInterval(HotplugSettleMs);
    connect(&settle_, &QTimer::timeout, this, &DriveHotplug::Settled);
}

bool DriveHotplug::Watching() const { return panel_.Drives().WatchingChanges(); }

bool DriveHotplug::RunActive() const {
    // The controls are off exactly while a run is active.
    return runState.load() != RunState::Idle || panel_.ControlsOff();
}

void DriveHotplug::NoteChange(const std::string& change) {
    lastChange_ = change;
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
    if (refreshNeeded) {
        // After a run: its results stay in view while sticks are pulled one
        // by one.
        LogWrite(LogNormal, "USB drives changed (%s): the drives of the last run keep their status until drives are "
                 "refreshed.", change.c_str());
        panel_.Drives().List(ListFor::AfterRun);
        return;
    }
    LogWrite(LogNormal, "USB drives changed (%s), refreshing drives...", change.c_str());
    panel_.Drives().List(ListFor::KeepChecks);
}

namespace {

void RefillDrivesKeepingChecks(DrivePanel& window, const std::function<void()>& fill) {
    DriveTable& table = window.Table();
    // A drive is the same one by all that tells a stick from another.
    using Identity = std::tuple<std::string, dev_t, uint64_t, std::string, uint64_t>;
    auto identity = [](const DriveRecord& record) {
        return Identity(record.devicePath, record.diskDevice, record.diskSequence, record.serialNumber,
                        record.diskSize);
    };
    std::vector<Identity> checked;
    for (const auto& record : table.records)
        if (QTreeWidgetItem* item = TreeItemOf(record); item && item->checkState(0) == Qt::Checked)
            checked.push_back(identity(record));

    window.ProgressBar().setValue(0);
    fill();
    for (const auto& record : table.records) {
        QTreeWidgetItem* item = TreeItemOf(record);
        if (!item) continue;
        if (std::find(checked.begin(), checked.end(), identity(record)) != checked.end())
            item->setCheckState(0, Qt::Checked);
    }
    window.UpdateDriveCount();
}

void ShowVolumesAfterRun(DrivePanel& window, const DriveListing& listing);

void UpdateDrivesAfterRun(DrivePanel& window, const DriveListing& listing) {
    DriveTable& table = window.Table();
    QTreeWidget& tree = window.Tree();
    // A drive that went takes its lines along; its slot is free again.
    for (auto& record : table.records) {
        if (!record.InUse() || listing.stillListed(record)) continue;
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
        for (size_t before = 0; before < slot; ++before)
            if (TreeItemOf(table.records[before])) ++index;
        AddDriveLines(tree, table.records[slot], index);
    }
    // The kernel may have read a written drive's new table only now.
    ShowVolumesAfterRun(window, listing);
    window.UpdateDriveCount();
}

void ShowVolumesAfterRun(DrivePanel& window, const DriveListing& listing) {
    QTreeWidget& tree = window.Tree();
    for (auto& record : window.Table().records) {
        QTreeWidgetItem* line = TreeItemOf(record);
        if (!record.InUse() || !record.selected || !line) continue;
        std::vector<PartitionRecord> partitions;
        PartitionStyle style = record.partitionStyle;
        if (!listing.volumesNow(record, partitions, style)) continue;
        for (int i = line->childCount() - 1; i >= 0; --i)
            if (line->child(i)->data(0, Qt::UserRole).toInt() == ItemPartition) delete line->child(i);
        record.partitions = std::move(partitions);
        record.partitionStyle = style;
        AddPartitionLines(*line, record);
        SetDriveTreeText(tree, *line, QString::fromStdString(DriveText(record)));
    }
    FitDriveTreeColumn(tree);
}

}  // namespace

void ShowListedDrives(DrivePanel& window, ListFor purpose, const DriveList& list) {
    DriveTable& table = window.Table();
    auto fill = [&] {
        // The lines die with the tree's contents: forgotten first.
        for (auto& record : table.records) ForgetDriveLines(record);
        window.Tree().clear();
        list.fill();
        ShowDriveTable(window.Tree(), table);
    };
    switch (purpose) {
        case ListFor::Fill:
            window.ProgressBar().setValue(0);
            fill();
            window.UpdateDriveCount();
            break;
        case ListFor::KeepChecks: RefillDrivesKeepingChecks(window, fill); break;
        case ListFor::AfterRun: UpdateDrivesAfterRun(window, list.listing); break;
        case ListFor::VolumesAfterRun: ShowVolumesAfterRun(window, list.listing); break;
    }
}

}  // namespace tarnwick
