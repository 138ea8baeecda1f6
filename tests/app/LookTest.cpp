// Pictures of the windows for a look by eye: /tmp/tarnwick-main.png,
// /tmp/tarnwick-tip.png, /tmp/tarnwick-banner.png, /tmp/tarnwick-about.png
// and the window on a small screen, /tmp/tarnwick-1024x600.png.
// With TARNWICK_SCREENSHOT_DIR set, the main window's picture is also saved
// there as window.png (scripts/screenshot.sh keeps the README's current).
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

#include <cstdlib>

#include "AppTestSupport.h"
#include "app/window/AboutDialog.h"
#include "app/tree/DriveTree.h"
#include "app/tree/Icons.h"
#include "app/window/MainWindow.h"
#include "run/MonitorView.h"
#include "log/Log.h"
#include "tests/support/Commands.h"

namespace tarnwick {
namespace {

TEST(Look, MainWindowWithDrivesAndStatusLines) {
    test::TempDir folder;
    programFolder = folder.Path();
    MainWindowSettings settings;
    settings.toolSearchPath = folder.Path();
    MainWindow window(settings);
    window.setWindowIcon(UsbDriveIcon());
    test::FillThreeDrives(driveTable);
    BuildDriveTree(window.Tree(), driveTable);
    // Status lines are made by hand here: the role tells their kind, the icon their state, and
    // inserting at 0 puts them above the partition lines.
    auto* done = new QTreeWidgetItem(QStringList("Write Completed. Avg Throughput: 21.4 MB/sec."));
    done->setData(0, Qt::UserRole, ItemStatus);
    done->setIcon(0, TreeImageIcon(ImageDone));
    TreeItemOf(driveTable.records[1])->insertChild(0, done);
    auto* failed = new QTreeWidgetItem(QStringList("Failed to open drive."));
    failed->setData(0, Qt::UserRole, ItemStatusFailed);
    failed->setIcon(0, TreeImageIcon(ImageFailed));
    TreeItemOf(driveTable.records[3])->insertChild(0, failed);
    auto* running = new QTreeWidgetItem(QStringList("Write Verify Progress: 41.2% (88.0 MB/sec)"));
    running->setData(0, Qt::UserRole, ItemStatus);
    running->setIcon(0, TreeImageIcon(ImageLampLit));
    TreeItemOf(driveTable.records[0])->insertChild(0, running);
    TreeItemOf(driveTable.records[0])->setCheckState(0, Qt::Checked);
    // Child 0 is the running status line just inserted, so the picture shows a selected line as
    // well.
    window.Tree().setCurrentItem(TreeItemOf(driveTable.records[0])->child(0));
    window.ProgressBar().setValue(60);
    LogWrite(LogNormal, "File /srv/images/rescue.bin selected.");
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Being exposed does not mean that all painting is done; the short wait serves events so that
    // the picture is complete.
    QTest::qWait(100);
    const QPixmap picture = window.grab();
    EXPECT_TRUE(picture.save("/tmp/tarnwick-main.png"));
    // This folder is the variable's value and hides the temporary folder of the same name inside
    // the block. Unset, the second picture is skipped.
    if (const char* folder = std::getenv("TARNWICK_SCREENSHOT_DIR")) {
        EXPECT_TRUE(picture.save(QString::fromUtf8(folder) + "/window.png"));
    }

    // The tip of the Zero action, as the mouse would bring it up.
    QWidget* zero = test::Find<QWidget>(window, IdZeroAction);
    QToolTip::showText(zero->mapToGlobal(QPoint(10, 10)), zero->toolTip(), zero);
    QTest::qWait(300);
    QWidget* tip = nullptr;
    // The tip's widget class is private to Qt, so it is found by its class name among the visible
    // top-level windows.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->inherits("QTipLabel") && top->isVisible()) tip = top;
    ASSERT_NE(tip, nullptr);
    // A long text has to wrap within 300 pixels instead of running across the screen in one line.
    EXPECT_LE(tip->width(), 300);
    EXPECT_TRUE(tip->grab().save("/tmp/tarnwick-tip.png"));
    QToolTip::hideText();

    bool saved = false;
    // Set up before the dialog opens, because CompletionDialog does not return until the dialog is
    // closed; the handler takes the picture and then presses OK.
    test::OnNextModal<CompletionDialogWindow>([&](CompletionDialogWindow& dialog) {
        QTest::qWait(100);
        saved = dialog.grab().save("/tmp/tarnwick-banner.png");
        dialog.findChild<QPushButton*>(IdName(IdOk))->click();
    });
    window.CompletionDialog(FailedBanner(), "2 of 3 drives done, 1 failed", 83.4);
    EXPECT_TRUE(saved);

    // Reset so that the banner's success cannot pass for the about box's, should the handler not
    // run.
    saved = false;
    test::OnNextModal<QDialog>([&](QDialog& dialog) {
        QTest::qWait(100);
        saved = dialog.grab().save("/tmp/tarnwick-about.png");
        // Closes the about box, without which the call to AboutDialog would not come back.
        dialog.reject();
    });
    AboutDialog(&window);
    EXPECT_TRUE(saved);
    // The table is global, so its three drives are taken out before another test uses it.
    driveTable.Clear();
}

// Three drives in the middle of a write, the window at its small size.
TEST(Look, SmallScreenDuringARun) {
    test::TempDir folder;
    programFolder = folder.Path();
    MainWindowSettings settings;
    settings.toolSearchPath = folder.Path();
    MainWindow window(settings);
    window.setWindowIcon(UsbDriveIcon());
    test::FillThreeDrives(driveTable);
    BuildDriveTree(window.Tree(), driveTable);
    const char* lines[] = {"Write Progress: 41.2% (88.0 MB/sec), 1:23 left",
                           "Write Verify Progress: 12.5% (91.3 MB/sec), 3:05 left",
                           "Write Progress: 40.8% (86.1 MB/sec), 1:26 left"};
    int line = 0;
    for (int slot : {0, 1, 3}) {
        auto* status = new QTreeWidgetItem(QStringList(lines[line++]));
        status->setData(0, Qt::UserRole, ItemStatus);
        // The index has already moved on in the line above the role, so line is 1, 2 and 3 here:
        // the second drive, slot 1, gets the dark lamp and the other two the lit one.
        status->setIcon(0, TreeImageIcon(line == 2 ? ImageLampDark : ImageLampLit));
        TreeItemOf(driveTable.records[slot])->insertChild(0, status);
        TreeItemOf(driveTable.records[slot])->setCheckState(0, Qt::Checked);
        TreeItemOf(driveTable.records[slot])->setExpanded(true);
    }
    window.FileBox().setText("/srv/images/rescue.img.xz");
    // Puts the window in its state during a run. The button's text is set afterwards, as the run
    // button then serves to abort.
    window.EnableControls(false);
    window.SetRunButtonText("Abort");
    window.ProgressBar().setValue(38);
    LogWrite(LogNormal, "File /srv/images/rescue.img.xz selected.");
    LogWrite(LogNormal, "Writing image /srv/images/rescue.img.xz to /dev/loop7 (Disk 1)");
    window.resize(1024, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(100);
    // A window whose contents needed more room would have come out larger than the size asked for.
    EXPECT_EQ(window.size(), QSize(1024, 600));
    EXPECT_TRUE(window.grab().save("/tmp/tarnwick-1024x600.png"));
    // Ends the pretended run before the window is destroyed, since closing is refused while the
    // controls are off.
    window.EnableControls(true);
    driveTable.Clear();
}

}  // namespace
}  // namespace tarnwick
