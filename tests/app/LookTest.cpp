// Pictures of the windows for a look by eye: /tmp/tarnwick-main.png,
// /tmp/tarnwick-tip.png, /tmp/tarnwick-banner.png and /tmp/tarnwick-about.png.
// With TARNWICK_SCREENSHOT_DIR set, the main window's picture is also saved
// there as window.png (scripts/screenshot.sh keeps the README's current).
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

#include <cstdlib>

#include "AppTestSupport.h"
#include "app/AboutDialog.h"
#include "app/DriveTree.h"
#include "app/Icons.h"
#include "app/MainWindow.h"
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
    window.Tree().setCurrentItem(TreeItemOf(driveTable.records[0])->child(0));
    window.ProgressBar().setValue(60);
    LogWrite(LogNormal, "File /srv/images/rescue.bin selected.");
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(100);
    const QPixmap picture = window.grab();
    EXPECT_TRUE(picture.save("/tmp/tarnwick-main.png"));
    if (const char* folder = std::getenv("TARNWICK_SCREENSHOT_DIR")) {
        EXPECT_TRUE(picture.save(QString::fromUtf8(folder) + "/window.png"));
    }

    // The tip of the Zero action, as the mouse would bring it up.
    QWidget* zero = test::Find<QWidget>(window, IdZeroAction);
    QToolTip::showText(zero->mapToGlobal(QPoint(10, 10)), zero->toolTip(), zero);
    QTest::qWait(300);
    QWidget* tip = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->inherits("QTipLabel") && top->isVisible()) tip = top;
    ASSERT_NE(tip, nullptr);
    EXPECT_LE(tip->width(), 300);
    EXPECT_TRUE(tip->grab().save("/tmp/tarnwick-tip.png"));
    QToolTip::hideText();

    bool saved = false;
    test::OnNextModal<CompletionDialogWindow>([&](CompletionDialogWindow& dialog) {
        QTest::qWait(100);
        saved = dialog.grab().save("/tmp/tarnwick-banner.png");
        dialog.findChild<QPushButton*>(IdName(IdOk))->click();
    });
    window.CompletionDialog(FailedBanner());
    EXPECT_TRUE(saved);

    saved = false;
    test::OnNextModal<QDialog>([&](QDialog& dialog) {
        QTest::qWait(100);
        saved = dialog.grab().save("/tmp/tarnwick-about.png");
        dialog.reject();
    });
    AboutDialog(&window);
    EXPECT_TRUE(saved);
    driveTable.Clear();
}

}  // namespace
}  // namespace tarnwick
