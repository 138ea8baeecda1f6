// Whole Zero runs through the real window on real loop devices: the user
// checks drives, confirms, watches and reads the outcome; afterwards the
// drives are read back past the page cache.
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/DriveTree.h"
#include "app/MainWindow.h"
#include "app/RunControl.h"
#include "common/ProcessState.h"
#include "platform/linux/SysRoot.h"
#include "tests/app/AppTestSupport.h"
#include "tests/run/DialogScript.h"
#include "tests/run/WindowRun.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick {
namespace {

using test::DialogScript;
using test::LoopDevice;

class ZeroRunTest : public test::WindowRun {
protected:
    static bool AllZero(const std::vector<unsigned char>& bytes) {
        return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
    }
};

TEST_F(ZeroRunTest, TwoDrivesZeroedSideBySideAndTheUncheckedOneUntouched) {
    TARNWICK_REQUIRE_LOOP();
    const uint64_t oddSize = (100ull << 20) + 512;
    auto first = Stick(oddSize);
    auto second = Stick(64ull << 20, "label: gpt\nsize=20M\nsize=20M\n");
    auto bystander = Stick(32ull << 20);
    std::vector<unsigned char> bystanderBefore = test::ReadAllDirect(bystander->Path(), 32ull << 20);
    platform::SetTestDrives({first->Path(), second->Path(), bystander->Path()});

    MainWindow window;
    Check(*first);
    Check(*second);
    test::Find<QRadioButton>(window, IdZeroAction)->click();
    DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click("Yes"), DialogScript::Click("OK")});
    OnRun();
    ASSERT_TRUE(WaitForRunEnd(window));

    ASSERT_EQ(script.Seen().size(), 3u);
    EXPECT_EQ(script.Seen()[2].title, "Tarnwick - Imaging complete");
    EXPECT_EQ(script.Seen()[2].text, "Imaging Completed!");
    for (const LoopDevice* device : {first.get(), second.get()}) {
        std::string line = StatusLine(*device);
        EXPECT_EQ(line.rfind("Zero Completed. Avg Throughput: ", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 8), " MB/sec.") << line;
    }
    EXPECT_EQ(test::Find<QProgressBar>(window, IdProgressBar)->value(), 100);
    EXPECT_TRUE(AllZero(test::ReadAllDirect(first->Path(), oddSize))) << "every byte of the odd-sized drive";
    EXPECT_TRUE(AllZero(test::ReadAllDirect(second->Path(), 64ull << 20)));
    EXPECT_EQ(test::ReadAllDirect(bystander->Path(), 32ull << 20), bystanderBefore) << "a drive nobody chose";
    EXPECT_EQ(StatusLine(*bystander).rfind("Label:", 0), 0u) << "no status line under the unchecked drive";

    // The next run asks for a refresh first.
    QString text;
    test::AnswerNextBox(QMessageBox::Ok, nullptr, &text);
    OnRun();
    EXPECT_EQ(text, "Available drives on the system may have changed. Please refresh drives before continuing.");
}

TEST_F(ZeroRunTest, EachDrivesThroughputRunsOverItsOwnTime) {
    TARNWICK_REQUIRE_LOOP();
    // The small drive starts and ends between two passes of the monitor
    // while the large one goes on.
    const uint64_t sizes[] = {64ull << 20, 2ull << 30};
    std::vector<std::unique_ptr<LoopDevice>> sticks;
    for (uint64_t size : sizes) {
        sticks.push_back(std::make_unique<LoopDevice>(size));
        sticks.back()->Partition("type=7\n");
    }
    platform::SetTestDrives({sticks[0]->Path(), sticks[1]->Path()});
    MainWindow window;
    for (const auto& stick : sticks) Check(*stick);
    test::Find<QRadioButton>(window, IdZeroAction)->click();
    DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click("Yes"), DialogScript::Click("OK")});
    OnRun();
    ASSERT_TRUE(WaitForRunEnd(window));

    for (const auto& stick : sticks) {
        SCOPED_TRACE(stick->Path());
        const DriveRecord& record = *RecordOf(*stick);
        ASSERT_EQ(record.status.load(), DriveStatus::Done);
        ASSERT_GT(record.endTime.load(), record.startTime.load());
        const double seconds = static_cast<double>(record.endTime.load() - record.startTime.load()) / counterFrequency;
        const double expected = static_cast<double>(record.diskSize) / 1048576.0 / seconds;
        const std::string line = StatusLine(*stick);
        const std::string prefix = "Zero Completed. Avg Throughput: ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        const double shown = std::stod(line.substr(prefix.size()));
        EXPECT_NEAR(shown, expected, expected * 0.03 + 0.05) << line;
    }
}

TEST_F(ZeroRunTest, BootSectorsOnlyEndsWithoutThroughput) {
    TARNWICK_REQUIRE_LOOP();
    auto stick = Stick(16ull << 20, "label: gpt\nsize=4M\n");
    platform::SetTestDrives({stick->Path()});
    MainWindow window;
    Check(*stick);
    test::Find<QRadioButton>(window, IdZeroAction)->click();
    window.BootOnlyOption().setChecked(true);
    DialogScript script({DialogScript::Click("Yes"), DialogScript::Click("Yes"), DialogScript::Click("OK")});
    OnRun();
    ASSERT_TRUE(WaitForRunEnd(window));
    EXPECT_EQ(StatusLine(*stick), "Zero Completed.");
    auto bytes = test::ReadAllDirect(stick->Path(), 16ull << 20);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 34 * 512, [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(bytes[34 * 512], 0xAA) << "only the boot areas";
    EXPECT_FALSE(window.BootOnlyOption().isChecked()) << "the options return to the action's defaults";
}

TEST_F(ZeroRunTest, AbortWhileZeroing) {
    TARNWICK_REQUIRE_LOOP();
    const uint64_t size = 4ull << 30;
    auto stick = std::make_unique<LoopDevice>(size);
    stick->Partition("type=7\n");
    platform::SetTestDrives({stick->Path()});
    MainWindow window;
    Check(*stick);
    test::Find<QRadioButton>(window, IdZeroAction)->click();
    DialogScript script({DialogScript::Click("Yes"), DialogScript::Click("Yes"), DialogScript::Click("Yes"),
                         DialogScript::Click("OK")});
    OnRun();
    DriveRecord* record = RecordOf(*stick);
    // Abort once the first blocks are on the drive.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (record->driveBytes.load() == 0 && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ASSERT_EQ(runState.load(), RunState::Running);
    OnRun();  // the Run button reads "Abort" now
    ASSERT_TRUE(WaitForRunEnd(window));

    ASSERT_EQ(script.Seen().size(), 4u);
    EXPECT_EQ(script.Seen()[2].title, "Tarnwick - Warning");
    EXPECT_EQ(script.Seen()[3].text, "Imaging Failed!");
    EXPECT_EQ(StatusLine(*stick), "User abort");
    EXPECT_EQ(record->status.load(), DriveStatus::Aborted);
    EXPECT_LT(record->driveBytes.load(), size) << "stopped before the end";
    EXPECT_LT(test::Find<QProgressBar>(window, IdProgressBar)->value(), 100) << "the bar stays where it was";
    EXPECT_EQ(test::Find<QPushButton>(window, IdRun)->text(), "Zero");
    EXPECT_TRUE(test::Find<QPushButton>(window, IdRefreshDrives)->isEnabled());
    QString text;
    test::AnswerNextBox(QMessageBox::Ok, nullptr, &text);
    OnRun();
    EXPECT_EQ(text, "Available drives on the system may have changed. Please refresh drives before continuing.");
}

}  // namespace
}  // namespace tarnwick
