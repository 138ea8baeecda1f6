/*
 * Turns the records of a DriveTable into lines of a QTreeWidget and keeps each record's treeItem
 * pointing at its line. ShowDriveTable reads the slot names first, because the tips are made from
 * them, then rebuilds the lines and fits the column. The tree owns the items and treeItem merely
 * borrows them, so whoever deletes lines must also forget the pointers. Slot names and fitted
 * widths are kept on the tree itself, as a child object and as dynamic properties.
 */
#include "app/tree/DriveTree.h"

#include <algorithm>
#include <filesystem>
#include <new>

#include <QHeaderView>
#include <QSettings>

#include "app/tree/Icons.h"
#include "common/ProcessState.h"
#include "drives/Discovery.h"
#include "drives/DriveText.h"
#include "drives/SlotNames.h"
#include "run/MonitorView.h"
#include "log/Log.h"

namespace tarnwick {

namespace {

// The slot names a tree's lines are told with, kept by the tree itself.
class TreeSlots : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    SlotNames names;
    std::string lastProblem;  // the last one logged
};

// findChild tells types apart by their meta-object, which is why TreeSlots has Q_OBJECT and the
// moc file is included at the end. The result is null until ReadTreeSlotNames has run for this
// tree.
TreeSlots* SlotsOf(const QTreeWidget& tree) { return tree.findChild<TreeSlots*>(QString(), Qt::FindDirectChildrenOnly); }

}  // namespace

void ReadTreeSlotNames(QTreeWidget& tree) {
    TreeSlots* kept = SlotsOf(tree);
    // The tree is the parent and deletes it.
    if (!kept) kept = new TreeSlots(&tree);
    SlotNames& treeSlots = kept->names;
    const QString named = QSettings("Holmvale", "Tarnwick").value("SlotFile").toString();
    const std::string path = named.isEmpty() ? std::string(DefaultSlotFile) : named.toStdString();
    std::error_code error;
    std::string problem;
    // Emptied before reading, so a default file that has since been removed leaves no old names
    // behind.
    treeSlots = SlotNames();
    // A file named in the settings is read even when it does not exist, so that its absence
    // becomes a problem to log. The default is looked for first and skipped quietly.
    if (!named.isEmpty() || std::filesystem::exists(path, error)) problem = treeSlots.Read(path);
    // Drops whatever was read before the problem came up.
    if (!problem.empty()) treeSlots = SlotNames();
    if (!problem.empty() && problem != kept->lastProblem)
        LogText(LogNormal, problem + " The drive lines name no slot.");
    // Also stored when empty: after one good read, the same problem is logged again if it returns.
    kept->lastProblem = problem;
}

QString DriveLineTip(const QTreeWidget& tree, const DriveRecord& record) {
    if (record.usbPort.empty()) return {};
    // Rich text always, its parts escaped: a label like "<b>" is shown as it stands.
    QString tip = "<p>USB port: " + QString::fromStdString(record.usbPort).toHtmlEscaped();
    const TreeSlots* kept = SlotsOf(tree);
    const std::string slot = kept ? kept->names.LabelOf(record.usbPort) : std::string();
    if (!slot.empty()) tip += "<br>Slot: " + QString::fromStdString(slot).toHtmlEscaped();
    return tip + "</p>";
}

void FillDriveTree(QTreeWidget& tree, DriveTable& table) {
    DiscoverDrives();
    ShowDriveTable(tree, table);
}

void ShowDriveTable(QTreeWidget& tree, DriveTable& table) {
    refreshNeeded = false;
    ReadTreeSlotNames(tree);
    BuildDriveTree(tree, table);
    bool any = false;
    for (const auto& record : table.records) any = any || record.InUse();
    if (!any) LogWrite(LogNormal, "No eligible USB drive was found. Plug in a USB drive, then press Refresh Drives.");
}

QTreeWidgetItem* AddDriveLines(QTreeWidget& tree, DriveRecord& record, int index) {
    auto* driveItem = new (std::nothrow) QTreeWidgetItem(QStringList(QString::fromStdString(DriveText(record))));
    if (!driveItem) {
        LogWrite(LogDebug, "Failed to add %s to TreeView.", record.devicePath.c_str());
        return nullptr;
    }
    driveItem->setIcon(0, TreeImageIcon(ImageDrive));
    driveItem->setToolTip(0, DriveLineTip(tree, record));
    driveItem->setData(0, Qt::UserRole, ItemDrive);
    driveItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    driveItem->setCheckState(0, Qt::Unchecked);
    // With three lines in the tree, -1 and 5 both become 3, which appends; 0 to 3 are taken as
    // they are.
    if (index < 0 || index > tree.topLevelItemCount()) index = tree.topLevelItemCount();
    tree.insertTopLevelItem(index, driveItem);
    record.treeItem = driveItem;
    AddPartitionLines(*driveItem, record);
    // Has no effect on an item outside a tree, so it comes after the insertion.
    driveItem->setExpanded(true);
    return driveItem;
}

void AddPartitionLines(QTreeWidgetItem& driveItem, DriveRecord& record) {
    for (auto& partition : record.partitions) {
        std::string text = PartitionText(partition);
        auto* item = new (std::nothrow) QTreeWidgetItem(QStringList(QString::fromStdString(text)));
        if (!item) {
            LogText(LogDebug, "Failed to add partition " + text + " to TreeView.");
            // The drive keeps its other partition lines; this partition is just not shown.
            continue;
        }
        item->setIcon(0, TreeImageIcon(ImagePartition));
        item->setData(0, Qt::UserRole, ItemPartition);
        // No check box on a partition line.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        driveItem.addChild(item);
        partition.treeItem = item;
    }
}

void BuildDriveTree(QTreeWidget& tree, DriveTable& table) {
    // The items die with the tree's contents: forget them first.
    for (auto& record : table.records) ForgetDriveLines(record);
    tree.clear();

    for (auto& record : table.records)
        if (record.InUse()) AddDriveLines(tree, record);
    // Fitted once at the end, since AddDriveLines does not touch the column. Code that adds lines
    // on its own must fit afterwards, as ShowVolumesAfterRun does.
    FitDriveTreeColumn(tree);
}

void ForgetDriveLines(DriveRecord& record) {
    record.treeItem = nullptr;
    for (auto& partition : record.partitions) partition.treeItem = nullptr;
}

namespace {

// The widest text of the drive lines and of the lines under them that the
// column was last fitted to, in pixels of the tree's font.
constexpr const char* FittedWidths[] = {"tarnwickFittedDriveText", "tarnwickFittedLineText"};

// The index into FittedWidths: 0 for a drive's line, 1 for a partition or status line under it.
int Depth(const QTreeWidgetItem& line) { return line.parent() ? 1 : 0; }

int TextWidth(const QTreeWidget& tree, const QString& text) { return tree.fontMetrics().horizontalAdvance(text); }

}  // namespace

void FitDriveTreeColumn(QTreeWidget& tree) {
    // The column keeps the size given here; nothing measures it on its own.
    // Every line is one line of text beside a 16-pixel image, so a changed
    // text need not be measured for its height either.
    tree.header()->setSectionResizeMode(0, QHeaderView::Interactive);
    tree.setUniformRowHeights(true);
    tree.resizeColumnToContents(0);
    // Kept apart by depth because child lines are indented: a 200-pixel partition text needs a
    // wider column than a 200-pixel drive text.
    int widest[2] = {0, 0};
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
        const QTreeWidgetItem* drive = tree.topLevelItem(i);
        widest[0] = std::max(widest[0], TextWidth(tree, drive->text(0)));
        for (int j = 0; j < drive->childCount(); ++j)
            widest[1] = std::max(widest[1], TextWidth(tree, drive->child(j)->text(0)));
    }
    for (int depth : {0, 1}) tree.setProperty(FittedWidths[depth], widest[depth]);
}

void SetDriveTreeText(QTreeWidget& tree, QTreeWidgetItem& line, const QString& text) {
    line.setText(0, text);
    const char* fitted = FittedWidths[Depth(line)];
    const int width = TextWidth(tree, text);
    // If the lines of this depth were fitted to 180 pixels, a text of 150 returns here and one of
    // 210 resizes the column and stores 210. A property that was never set reads as 0, so the
    // first text with any width causes a fit.
    if (width <= tree.property(fitted).toInt()) return;
    tree.resizeColumnToContents(0);
    tree.setProperty(fitted, width);
}

void SetAllDriveChecks(DriveTable& table, bool check) {
    for (auto& record : table.records)
        if (record.InUse())
            if (auto* item = TreeItemOf(record)) item->setCheckState(0, check ? Qt::Checked : Qt::Unchecked);
}

// Counts the check boxes as they stand in the tree, not the records' own selected flag.
unsigned CountCheckedDrives(const QTreeWidget& tree) {
    unsigned count = 0;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        if (tree.topLevelItem(i)->checkState(0) == Qt::Checked) ++count;
    return count;
}

}  // namespace tarnwick

#include "DriveTree.moc"
