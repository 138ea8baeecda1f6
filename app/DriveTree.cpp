/*
 * Turns the drive table into the lines of a tree widget and works on their check boxes. Filling
 * runs discovery into the table, then rebuilds the tree from it. The tree owns the lines while
 * records and partitions hold plain pointers to them, so a rebuild drops the pointers before it
 * clears the tree. Check marks live in the lines alone, and a rebuild leaves every drive
 * unchecked.
 */
#include "app/DriveTree.h"

#include <new>

#include "app/Icons.h"
#include "common/ProcessState.h"
#include "drives/Discovery.h"
#include "drives/DriveText.h"
#include "jobs/write/MonitorView.h"
#include "log/Log.h"

namespace tarnwick {

void FillDriveTree(QTreeWidget& tree, DriveTable& table) {
    refreshNeeded = false;
    DiscoverDrives();
    BuildDriveTree(tree, table);
    bool any = false;
    for (const auto& record : table.records) any = any || record.InUse();
    if (!any) LogWrite(LogNormal, "No eligible USB drive was found. Plug in a USB drive, then press Refresh Drives.");
}

void BuildDriveTree(QTreeWidget& tree, DriveTable& table) {
    // The items die with the tree's contents: forget them first.
    for (auto& record : table.records) {
        record.treeItem = nullptr;
        for (auto& partition : record.partitions) partition.treeItem = nullptr;
    }
    tree.clear();

    for (auto& record : table.records) {
        if (!record.InUse()) continue;
        auto* driveItem = new (std::nothrow) QTreeWidgetItem(QStringList(QString::fromStdString(DriveText(record))));
        if (!driveItem) {
            LogWrite(LogDebug, "Failed to add %s to TreeView.", record.devicePath.c_str());
            // The record stays in the table without a line: its treeItem is still null from the
            // loop above, and its partitions get no lines either.
            continue;
        }
        driveItem->setIcon(0, TreeImageIcon(ImageDrive));
        // The role value tells the kinds of line apart; ShowVolumesAfterRun deletes just the
        // children marked ItemPartition.
        driveItem->setData(0, Qt::UserRole, ItemDrive);
        driveItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        driveItem->setCheckState(0, Qt::Unchecked);
        tree.addTopLevelItem(driveItem);
        record.treeItem = driveItem;

        for (auto& partition : record.partitions) {
            std::string text = PartitionText(partition);
            auto* item = new (std::nothrow) QTreeWidgetItem(QStringList(QString::fromStdString(text)));
            if (!item) {
                LogText(LogDebug, "Failed to add partition " + text + " to TreeView.");
                continue;
            }
            item->setIcon(0, TreeImageIcon(ImagePartition));
            item->setData(0, Qt::UserRole, ItemPartition);
            // No check box on a partition line.
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            driveItem->addChild(item);
            partition.treeItem = item;
        }
    }
    for (auto& record : table.records)
        if (auto* item = TreeItemOf(record)) item->setExpanded(true);
}

void SetAllDriveChecks(DriveTable& table, bool check) {
    for (auto& record : table.records)
        if (record.InUse())
            if (auto* item = TreeItemOf(record)) item->setCheckState(0, check ? Qt::Checked : Qt::Unchecked);
}

// Looks at top-level lines only, which are the drives: three drives with two ticked give 2,
// however many partition lines hang below them.
unsigned CountCheckedDrives(const QTreeWidget& tree) {
    unsigned count = 0;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        if (tree.topLevelItem(i)->checkState(0) == Qt::Checked) ++count;
    return count;
}

}  // namespace tarnwick
