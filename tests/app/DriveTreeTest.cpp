/*
 * Checks the window's drive tree against the global drive table: which lines it shows, how check
 * marks are set and counted, what a refresh keeps and when the text column widens. The fixture
 * builds a real window, fills the table with three known drives and builds the tree from it, after
 * which a record leads to its line through treeItem. Tests act through buttons, mouse events or
 * the tree functions, and read check states and the count label back. A message box blocks the
 * click that opens it, so its answer is set up beforehand.
 */
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/tree/DriveTree.h"
#include "app/tree/Hotplug.h"
#include "app/window/MainWindow.h"
#include "common/ProcessState.h"
#include "run/MonitorView.h"
#include "platform/linux/SysRoot.h"
#include "tests/support/Commands.h"

namespace tarnwick {
namespace {

using test::Find;

class DriveTreeTest : public ::testing::Test {
protected:
    DriveTreeTest() {
        programFolder = folder.Path();
        // The folder is empty, so format tools installed on the machine make no difference to the
        // window.
        settings.toolSearchPath = folder.Path();
        window = std::make_unique<MainWindow>(settings);
        // The table comes before the tree, because the lines are made from its records and each
        // record in use is then tied to its line.
        test::FillThreeDrives(driveTable);
        BuildDriveTree(window->Tree(), driveTable);
        // The tree was built directly and not by a button of the window, so the count label is
        // brought up to date here.
        window->UpdateDriveCount();
    }
    ~DriveTreeTest() override {
        // The window goes first, while the records behind its tree lines are still there; left to
        // the member's own destructor it would outlive the cleared table.
        window.reset();
        driveTable.Clear();
        programFolder.clear();
    }
    QString Count() { return Find<QLabel>(*window, IdDrivesSelected)->text(); }
    // The slot must be in use: an unused one has a null treeItem, which must not be dereferenced.
    QTreeWidgetItem& DriveLine(int slot) { return *TreeItemOf(driveTable.records[slot]); }
    // An ASSERT that fails in here leaves just this helper; the calling test goes on to its own
    // checks.
    void DoubleClick(QTreeWidgetItem& item) {
        QTreeWidget& tree = window->Tree();
        QRect line = tree.visualItemRect(&item);
        // Qt gives an empty rectangle for a line that is not laid out, for example under a
        // collapsed parent, and a click needs a real position.
        ASSERT_TRUE(line.isValid());
        // On the text, away from the check box.
        QPoint at(line.left() + line.width() / 2, line.center().y());
        // The press and release of the first click, then the double click
        // as the window system reports it.
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, at);
        // The event is sent by hand with its place in both viewport and screen coordinates, since
        // mouseClick gives a press and a release but no double click.
        QMouseEvent twice(QEvent::MouseButtonDblClick, at, tree.viewport()->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree.viewport(), &twice);
        QTest::mouseRelease(tree.viewport(), Qt::LeftButton, {}, at);
        // Shows that the click landed on the intended line; without it, an unchanged check box
        // could just mean a miss.
        ASSERT_EQ(tree.currentItem(), &item);
    }

    test::TempDir folder;
    MainWindowSettings settings;
    std::unique_ptr<MainWindow> window;
};

TEST_F(DriveTreeTest, OneCheckableLinePerDriveInUse) {
    QTreeWidget& tree = window->Tree();
    ASSERT_EQ(tree.topLevelItemCount(), 3);
    EXPECT_EQ(&DriveLine(0), tree.topLevelItem(0));
    EXPECT_EQ(&DriveLine(3), tree.topLevelItem(2));
    EXPECT_EQ(driveTable.records[2].treeItem, nullptr);
    // The volumes part has one entry per partition: the first is mounted at /media/usb0, the
    // second has no mount point and reads NA.
    EXPECT_EQ(DriveLine(0).text(0).toStdString(),
              "SanDisk Cruzer Blade (Serial: 4C530001230906117144 Disk: 1, Part. Type: MBR, Size: 14.9 GB, "
              "Volumes: /media/usb0, NA)");
    EXPECT_EQ(DriveLine(3).text(0).toStdString(),
              "/dev/sde (Serial: NA Disk: 4, Part. Type: MBR, Size: 0.5 GB, Volumes: /media/stick)");
    for (int slot : {0, 1, 3}) {
        QTreeWidgetItem& drive = DriveLine(slot);
        EXPECT_EQ(drive.checkState(0), Qt::Unchecked);
        EXPECT_TRUE(drive.isExpanded());
        EXPECT_EQ(drive.data(0, Qt::UserRole).toInt(), ItemDrive);
        ASSERT_EQ(drive.childCount(), static_cast<int>(driveTable.records[slot].partitions.size()));
        for (size_t i = 0; i < driveTable.records[slot].partitions.size(); ++i) {
            QTreeWidgetItem* line = drive.child(static_cast<int>(i));
            EXPECT_EQ(TreeItemOf(driveTable.records[slot].partitions[i]), line);
            EXPECT_EQ(line->data(0, Qt::UserRole).toInt(), ItemPartition);
            // Qt draws a check box as soon as the role holds a value, even Unchecked, so the role
            // has to be unset.
            EXPECT_FALSE(line->data(0, Qt::CheckStateRole).isValid()) << "a partition line has no check box";
            EXPECT_FALSE(line->flags() & Qt::ItemIsUserCheckable);
        }
    }
    EXPECT_EQ(DriveLine(0).child(0)->text(0), "/media/usb0 Label: DATA, FileSystem: NTFS, Size: 14.0 GB");
    EXPECT_EQ(DriveLine(0).child(1)->text(0), "Label: None, FileSystem: vfat, Size: 512.0 MB");
    EXPECT_EQ(Count(), "Drives Selected: 0");
}

TEST_F(DriveTreeTest, SelectAllAndNoneCountOnlyDrives) {
    Find<QPushButton>(*window, IdSelectAll)->click();
    EXPECT_EQ(Count(), "Drives Selected: 3");
    for (int slot : {0, 1, 3}) EXPECT_EQ(DriveLine(slot).checkState(0), Qt::Checked);

    // A status line under a drive, even one that somehow shows a check mark,
    // is never counted.
    auto* status = new QTreeWidgetItem(QStringList("Write Progress: 12.0% (20.1 MB/sec)"));
    status->setData(0, Qt::UserRole, ItemStatus);
    DriveLine(1).insertChild(0, status);
    // The change is signalled like one on a drive line, so a count that went by check marks alone
    // would rise from 3 to 4 here.
    status->setCheckState(0, Qt::Checked);
    EXPECT_EQ(Count(), "Drives Selected: 3");

    Find<QPushButton>(*window, IdSelectNone)->click();
    EXPECT_EQ(Count(), "Drives Selected: 0");
    for (int slot : {0, 1, 3}) EXPECT_EQ(DriveLine(slot).checkState(0), Qt::Unchecked);
    EXPECT_EQ(status->checkState(0), Qt::Checked);
}

TEST_F(DriveTreeTest, DoubleClickTogglesOnlyDriveLines) {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    DoubleClick(DriveLine(1));
    EXPECT_EQ(DriveLine(1).checkState(0), Qt::Checked);
    EXPECT_EQ(Count(), "Drives Selected: 1");
    DoubleClick(DriveLine(1));
    EXPECT_EQ(DriveLine(1).checkState(0), Qt::Unchecked);
    EXPECT_EQ(Count(), "Drives Selected: 0");

    // Of these three double clicks one hits a drive line, so slot 0 ends checked, slot 3 stays
    // unchecked and the count is 1.
    DoubleClick(DriveLine(0));
    DoubleClick(*DriveLine(0).child(0));  // a partition line: nothing changes
    DoubleClick(*DriveLine(3).child(0));
    EXPECT_EQ(DriveLine(0).checkState(0), Qt::Checked);
    EXPECT_EQ(DriveLine(3).checkState(0), Qt::Unchecked);
    EXPECT_FALSE(DriveLine(0).child(0)->data(0, Qt::CheckStateRole).isValid());
    EXPECT_EQ(Count(), "Drives Selected: 1");
}

TEST_F(DriveTreeTest, RefreshAsksFirstThenRediscovers) {
    // The bar at 40 and the raised flag serve as marks: answering No must leave both, answering
    // Yes must turn them into 0 and false.
    window->ProgressBar().setValue(40);
    refreshNeeded = true;

    QString caption, text;
    test::AnswerNextBox(QMessageBox::No, &caption, &text);
    Find<QPushButton>(*window, IdRefreshDrives)->click();
    EXPECT_EQ(caption, "Tarnwick - Refresh drives");
    EXPECT_EQ(text, "Refreshing drives will clear current drives and their status, Continue?");
    EXPECT_EQ(window->Tree().topLevelItemCount(), 3);
    EXPECT_TRUE(refreshNeeded);
    EXPECT_EQ(window->ProgressBar().value(), 40);

    DriveLine(0).setCheckState(0, Qt::Checked);
    test::AnswerNextBox(QMessageBox::Yes);
    Find<QPushButton>(*window, IdRefreshDrives)->click();
    EXPECT_FALSE(refreshNeeded);
    EXPECT_EQ(window->ProgressBar().value(), 0);
    // The tree now shows exactly what discovery found on this machine.
    int inUse = 0;
    // The accepted refresh looks at the real machine, so the expected number of lines is counted
    // from the table and may well be zero.
    for (const auto& record : driveTable.records) {
        if (!record.InUse()) continue;
        ++inUse;
        ASSERT_NE(TreeItemOf(record), nullptr);
        EXPECT_EQ(TreeItemOf(record)->checkState(0), Qt::Unchecked);
    }
    EXPECT_EQ(window->Tree().topLevelItemCount(), inUse);
    EXPECT_EQ(Count(), "Drives Selected: 0");
}

// A refresh that keeps check marks keeps them only on the drives that are
// still the same sticks: a drive that differs in anything that tells one
// stick from another comes back unchecked, the others stay checked.
TEST_F(DriveTreeTest, KeptCheckMarksFollowOnlyTheSameSticks) {
    struct Case {
        const char* differs;
        std::function<void(DriveRecord&)> change;
    } cases[] = {
        {"nothing", [](DriveRecord&) {}},
        {"size", [](DriveRecord& r) { r.diskSize += 512; }},
        {"serial", [](DriveRecord& r) { r.serialNumber += "0"; }},
        {"disk sequence", [](DriveRecord& r) { r.diskSequence += 1; }},
        {"device number", [](DriveRecord& r) { r.diskDevice += 1; }},
        {"node", [](DriveRecord& r) { r.devicePath = "/dev/sdz"; }},
    };
    for (const auto& c : cases) {
        for (int slot : {0, 1, 3}) DriveLine(slot).setCheckState(0, Qt::Checked);
        DriveList list;
        // Takes the place of a device scan. It holds the loop's c by reference, so the list must
        // be used within this pass.
        list.fill = [&] {
            test::FillThreeDrives(driveTable);
            c.change(driveTable.records[1]);
        };
        refreshNeeded = true;
        ShowListedDrives(*window, ListFor::KeepChecks, list);
        EXPECT_EQ(DriveLine(0).checkState(0), Qt::Checked) << c.differs;
        // With "size" the stick comes back 512 bytes larger, so slot 1 loses its mark and the
        // count is 2; with "nothing" the three marks stay and it is 3.
        EXPECT_EQ(DriveLine(1).checkState(0), std::string(c.differs) == "nothing" ? Qt::Checked : Qt::Unchecked)
            << c.differs;
        EXPECT_EQ(DriveLine(3).checkState(0), Qt::Checked) << c.differs;
        EXPECT_EQ(Count(), std::string(c.differs) == "nothing" ? "Drives Selected: 3" : "Drives Selected: 2")
            << c.differs;
        EXPECT_FALSE(refreshNeeded);
    }
}

TEST_F(DriveTreeTest, ColumnFitsItsLinesAndGrowsOnlyWithALongerText) {
    QTreeWidget& tree = window->Tree();
    // QTreeView makes sizeHintForColumn protected while its base class has it public, so the call
    // goes through a base reference.
    QAbstractItemView& view = tree;
    window->show();
    QCoreApplication::processEvents();
    auto fits = [&] { return tree.columnWidth(0) >= view.sizeHintForColumn(0); };
    EXPECT_TRUE(fits()) << "fitted when built";
    EXPECT_NE(tree.header()->sectionResizeMode(0), QHeaderView::ResizeToContents) << "not measured on every change";

    auto* status = new QTreeWidgetItem;
    DriveLine(1).insertChild(0, status);
    const int built = tree.columnWidth(0);
    SetDriveTreeText(tree, *status, "Zero Progress: 1.0% (2.0 MB/sec)");
    EXPECT_EQ(tree.columnWidth(0), built) << "a short line fits already";
    // The repeated tail adds 12 times 14, that is 168 characters, enough to outgrow the drive
    // lines.
    const QString longer = "Zero Completed. Avg Throughput: 12.3 MB/sec." + QString(" and some more").repeated(12);
    SetDriveTreeText(tree, *status, longer);
    EXPECT_EQ(status->text(0), longer);
    EXPECT_GT(tree.columnWidth(0), built);
    EXPECT_TRUE(fits()) << "widened to the longer text";
    const int widened = tree.columnWidth(0);
    SetDriveTreeText(tree, *status, "Zero Progress: 2.0% (2.0 MB/sec)");
    // Progress texts change often, and a column that shrank with them would keep jumping.
    EXPECT_EQ(tree.columnWidth(0), widened) << "a shorter text leaves the column as it is";
}

TEST(NoEligibleDrive, EmptyTreeAndAPlainWord) {
    test::TempDir folder, emptyRoot;
    programFolder = folder.Path();
    // The empty device root has to be in place before the window is built, as the window looks for
    // drives by itself when it starts.
    platform::SetSysRoot(emptyRoot.Path());
    {
        MainWindow window;
        QCoreApplication::processEvents();
        EXPECT_EQ(window.Tree().topLevelItemCount(), 0);
        EXPECT_TRUE(window.LogPane().toPlainText().contains(
            "No eligible USB drive was found. Plug in a USB drive, then press Refresh Drives."));
    }
    // The inner block has ended the window by now, so it never sees the root change back.
    platform::SetSysRoot("");
    programFolder.clear();
}

}  // namespace
}  // namespace tarnwick
