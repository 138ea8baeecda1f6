/*
 * Checks the dialog that ends a run: its alternating banner colours, its closing by OK alone, its
 * count and time texts, and the way from the monitor bridge to those texts. The call that shows
 * the dialog returns only once it is closed, so each test arms OnNextModal first. The armed lambda
 * then inspects the dialog from within that call and clicks OK, and what it saw comes back through
 * captured locals.
 */
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/run/CompletionDialog.h"
#include "app/run/ControlIds.h"
#include "app/run/MonitorBridge.h"
#include "app/tree/DriveTree.h"
#include "app/window/MainWindow.h"
#include "run/MonitorView.h"
#include "tests/support/Commands.h"

namespace tarnwick {
namespace {

using Pair = std::pair<QColor, QColor>;

// Each painting of the banner takes the next value of the process-wide
// counter: the two colour pairs swap, the timer repaints once a second, and
// only OK closes the dialog.
TEST(CompletionDialog, BannersSwapTheirColoursUntilOk) {
    // Each pair holds the text colour, then the background colour.
    struct Case {
        const CompletionBanner& banner;
        QString text;
        Pair first;
        Pair second;
    } cases[] = {
        {CompletedBanner(), "Imaging Completed!", {QColor(0, 204, 0), QColor(0, 0, 0)},
         {QColor(0, 0, 0), QColor(0, 204, 0)}},
        {FailedBanner(), "Imaging Failed!", {QColor(204, 0, 0), QColor(255, 255, 255)},
         {QColor(255, 255, 255), QColor(204, 0, 0)}},
    };
    for (const auto& c : cases) {
        // Set only near the end of the lambda, so a call that returns without the dialog having
        // been inspected fails the test.
        bool checked = false;
        test::OnNextModal<CompletionDialogWindow>([&](CompletionDialogWindow& dialog) {
            EXPECT_EQ(dialog.windowTitle(), "Tarnwick - Imaging complete");
            // Text() is read as const, but repaint() is not a const method.
            auto& text = const_cast<BannerText&>(dialog.Text());
            EXPECT_EQ(text.objectName(), IdName(IdBannerText));
            EXPECT_EQ(text.text(), c.text);
            EXPECT_TRUE(text.font().bold());

            // The timer repaints the text about once a second.
            unsigned before = text.Paintings();
            // Waiting this way keeps events running; 2300 ms leaves room for two ticks of a
            // one-second timer and 300 ms to spare.
            QTest::qWait(2300);
            EXPECT_GE(text.Paintings() - before, 2u);

            for (int round = 0; round < 3; ++round) {
                // The counter runs on from dialog to dialog, so its parity is read here rather
                // than assumed.
                unsigned taken = text.Paintings();
                // repaint() paints before it returns, while update() would only queue a painting,
                // so the colours and the count can be checked at once.
                text.repaint();
                Pair drawn{text.CurrentTextColor(), text.CurrentBackColor()};
                // With 4 paintings taken the next one shows the second pair, with 5 the first;
                // three rounds therefore see both.
                EXPECT_EQ(drawn, taken % 2 == 0 ? c.second : c.first) << c.text.toStdString();
                EXPECT_EQ(text.Paintings(), taken + 1);
            }

            // Esc and the close box leave it open.
            QTest::keyClick(&dialog, Qt::Key_Escape);
            dialog.close();
            QCoreApplication::processEvents();
            EXPECT_TRUE(dialog.isVisible());
            checked = true;
            dialog.findChild<QPushButton*>(IdName(IdOk))->click();
        });
        EXPECT_EQ(CompletionDialog(c.banner, nullptr), 0);
        EXPECT_TRUE(checked);
    }
}

TEST(CompletionDialog, TellsHowManyDrivesEndedHow) {
    struct Case {
        // The values are total, done, failed and aborted. Failed and aborted are named only when
        // above zero, "drive" is singular for a total of 1, and a total of 0 gives no text.
        RunCount count;
        QString text;
    } cases[] = {
        {{3, 2, 1, 0}, "2 of 3 drives done, 1 failed"},
        {{1, 1, 0, 0}, "1 of 1 drive done"},
        {{4, 0, 2, 2}, "0 of 4 drives done, 2 failed, 2 aborted"},
        {{2, 1, 0, 1}, "1 of 2 drives done, 1 aborted"},
        {{0, 0, 0, 0}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(RunCountText(c.count), c.text);

    // Stays empty if the label is absent, which fails the comparison below.
    QString shown;
    test::OnNextModal<CompletionDialogWindow>([&](CompletionDialogWindow& dialog) {
        if (auto* line = dialog.findChild<QLabel*>("runCount")) shown = line->text();
        EXPECT_EQ(dialog.Text().text(), "Imaging Failed!");
        dialog.findChild<QPushButton*>(IdName(IdOk))->click();
    });
    CompletionDialog(FailedBanner(), nullptr, "2 of 3 drives done, 1 failed");
    EXPECT_EQ(shown, "2 of 3 drives done, 1 failed");
}

// The run's time on a line of its own under the count, the banner's and the
// count's texts as they were; a banner without a run's time has no such line.
TEST(CompletionDialog, TellsTheRunsElapsedTime) {
    // Seconds are rounded before they are split: 3599.6 becomes 3600 and so 1:00:00, not 59:60.
    // Hours appear only from there on, as in 3723 = 3600 + 2 * 60 + 3. A negative time gives no
    // text.
    struct Case {
        double seconds;
        QString text;
    } cases[] = {
        {0.2, "Elapsed time: 0:00"},
        {83.4, "Elapsed time: 1:23"},
        {3599.6, "Elapsed time: 1:00:00"},
        {3723, "Elapsed time: 1:02:03"},
        {-1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ElapsedText(c.seconds), c.text) << c.seconds;

    for (double seconds : {83.4, -1.0}) {
        // The start value "none" tells a missing time label from one with an empty text.
        QString count, time = "none";
        test::OnNextModal<CompletionDialogWindow>([&](CompletionDialogWindow& dialog) {
            EXPECT_EQ(dialog.Text().text(), "Imaging Completed!");
            if (auto* line = dialog.findChild<QLabel*>("runCount")) count = line->text();
            if (auto* line = dialog.findChild<QLabel*>("runTime")) time = line->text();
            dialog.findChild<QPushButton*>(IdName(IdOk))->click();
        });
        CompletionDialog(CompletedBanner(), nullptr, "1 of 1 drive done", seconds);
        EXPECT_EQ(count, "1 of 1 drive done");
        EXPECT_EQ(time, seconds < 0 ? QString("none") : QString("Elapsed time: 1:23"));
    }
}

// A run's end through the monitor's view: the banner tells how long it took.
TEST(CompletionDialog, ARunsEndTellsItsTime) {
    // Declared before the window and so destroyed after it, which keeps the folder on the search
    // path for the window's whole life.
    test::TempDir tools;
    MainWindowSettings settings;
    settings.toolSearchPath = tools.Path();
    MainWindow window(settings);
    test::FillThreeDrives(driveTable);
    BuildDriveTree(window.Tree(), driveTable);
    MonitorBridge bridge(window);
    bridge.StartProgressBar(false);
    bridge.AddStatusLine(0, "Write Completed.", ImageDone, ItemStatus);
    QCoreApplication::processEvents();
    // Only slot 0 gets a result, and the count expected is 1 of 1 although the table holds three
    // drives.
    driveTable.records[0].status = DriveStatus::Done;
    QString count, time;
    test::OnNextModal<CompletionDialogWindow>([&](CompletionDialogWindow& dialog) {
        if (auto* line = dialog.findChild<QLabel*>("runCount")) count = line->text();
        if (auto* line = dialog.findChild<QLabel*>("runTime")) time = line->text();
        dialog.findChild<QPushButton*>(IdName(IdOk))->click();
    });
    bridge.ShowCompletion(false);
    EXPECT_EQ(count, "1 of 1 drive done");
    // The real duration varies, so only the minutes and seconds form is checked.
    EXPECT_TRUE(QRegularExpression(R"(^Elapsed time: \d+:\d\d$)").match(time).hasMatch()) << time.toStdString();
    // The table is shared beyond this test, so its drives are taken out again.
    driveTable.Clear();
}

}  // namespace
}  // namespace tarnwick
