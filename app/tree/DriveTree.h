// The drive tree: one checkable line per drive of the table, a line per
// partition under it. Item data (Qt::UserRole) tells the kind of line.
#pragma once

#include <QTreeWidget>

#include "drives/DriveTable.h"

namespace tarnwick {

// Clears refreshNeeded, runs discovery and rebuilds the tree from the table.
void FillDriveTree(QTreeWidget& tree, DriveTable& table);
// The same without the discovery: the table as it was just filled (by the
// helper's list, when the window runs as a user).
void ShowDriveTable(QTreeWidget& tree, DriveTable& table);

// The slot file the drive lines' tips name slots from: the settings' (QSettings
// "Holmvale"/"Tarnwick") SlotFile, else DefaultSlotFile, read again each
// time the tree is filled. A missing default is no slots, said nowhere; any
// other file that cannot be used is said in the log once (until it changes).
// The tree keeps what it read.
inline constexpr const char* DefaultSlotFile = "/etc/tarnwick/slots";
void ReadTreeSlotNames(QTreeWidget& tree);
// The tip of a drive's line (rich text): its USB port and, when the slot
// file names the port, its slot; empty for a drive on no known port.
QString DriveLineTip(const QTreeWidget& tree, const DriveRecord& record);

// The tree-building half: deletes every line and builds them anew from the
// records in use, storing each line in the record's (partition's) treeItem.
void BuildDriveTree(QTreeWidget& tree, DriveTable& table);

// One drive's line, unchecked, with a line per partition under it, put in
// at top-level position `index` (at the end when out of range) and stored
// in the record's (partitions') treeItem. Nullptr when it cannot be made.
QTreeWidgetItem* AddDriveLines(QTreeWidget& tree, DriveRecord& record, int index = -1);
// The partition lines of a drive, appended under its line `drive` (after
// any status lines) and stored in the partitions' treeItem.
void AddPartitionLines(QTreeWidgetItem& drive, DriveRecord& record);
// Forgets the record's lines (treeItem pointers) without deleting them.
void ForgetDriveLines(DriveRecord& record);

// The tree's one column is as wide as its widest line. It is fitted to
// every line when the tree is built, and widened only when a line's new text
// is wider than any line of its depth that it was fitted to: fitting on
// every change measures every line of the tree each time.
void FitDriveTreeColumn(QTreeWidget& tree);
// Sets a line's text, widening the column when the text needs it.
void SetDriveTreeText(QTreeWidget& tree, QTreeWidgetItem& line, const QString& text);

// Checks (or unchecks) the line of every drive in use.
void SetAllDriveChecks(DriveTable& table, bool check);

// The number of checked top-level lines.
unsigned CountCheckedDrives(const QTreeWidget& tree);

inline QTreeWidgetItem* TreeItemOf(const DriveRecord& drive) {
    return static_cast<QTreeWidgetItem*>(drive.treeItem);
}
inline QTreeWidgetItem* TreeItemOf(const PartitionRecord& partition) {
    return static_cast<QTreeWidgetItem*>(partition.treeItem);
}

}  // namespace tarnwick
