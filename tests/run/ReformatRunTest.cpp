// Whole Reformat runs through the real window on real loop devices: the
// status lines and the bar while it runs, Abort refused, the outcome, and
// the drives' new file systems afterwards.
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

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

class ReformatRunTest : public test::WindowRun {
protected:
};

TEST_F(ReformatRunTest, TwoDrivesReformattedAbortRefusedAndTheUncheckedOneUntouched) {
    TARNWICK_REQUIRE_LOOP();
    for (const char* tool : {"mkntfs", "blkid", "sfdisk", "partx"})
        if (!test::HaveTool(tool)) GTEST_SKIP() << "needs " << tool;
    std::vector<std::unique_ptr<LoopDevice>> sticks;
    for (uint64_t size : {48ull << 20, 32ull << 20, 16ull << 20}) {
        sticks.push_back(std::make_unique<LoopDevice>(size));
        sticks.back()->Partition("type=c\n");
    }
    const LoopDevice& bystander = *sticks[2];
    const std::vector<unsigned char> bystanderBefore = test::ReadAllDirect(bystander.Path(), 16ull << 20);
    platform::SetTestDrives({sticks[0]->Path(), sticks[1]->Path(), bystander.Path()});

    MainWindow window;
    for (int i : {0, 1}) {
        ASSERT_NE(RecordOf(*sticks[i]), nullptr) << sticks[i]->Path() << " not discovered";
        TreeItemOf(*RecordOf(*sticks[i]))->setCheckState(0, Qt::Checked);
    }
    auto* reformat = test::Find<QRadioButton>(window, IdReformatAction);
    ASSERT_TRUE(reformat->isEnabled()) << "mkntfs is installed here";
    reformat->click();
    DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click("Yes"), DialogScript::Click("OK"),
                         DialogScript::Click("OK")});
    OnRun();

    auto* bar = test::Find<QProgressBar>(window, IdProgressBar);
    ASSERT_TRUE(ServeUntil([&] { return StatusLine(*sticks[0]) == "Reformatting."; }, 30));
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 0) << "a marquee while it runs";
    OnRun();  // the Run button reads "Abort" now: refused
    EXPECT_EQ(runState.load(), RunState::Running);
    ASSERT_TRUE(ServeUntil([&] {
        return runState.load() == RunState::Idle && test::Find<QPushButton>(window, IdExit)->isEnabled();
    }));

    ASSERT_EQ(script.Seen().size(), 4u);
    EXPECT_EQ(script.Seen()[2].title, "Tarnwick - Warning");
    EXPECT_EQ(script.Seen()[2].text,
              "Unable to abort operation at this time. Please wait for pending tasks to be completed.");
    EXPECT_EQ(script.Seen()[3].text, "Imaging Completed!");
    for (int i : {0, 1}) {
        SCOPED_TRACE(sticks[i]->Path());
        EXPECT_EQ(StatusLine(*sticks[i]), "Reformat Completed.");
        EXPECT_EQ(RecordOf(*sticks[i])->status.load(), DriveStatus::Done);
        const std::string label =
            test::RunOrFail({"blkid", "-p", "-o", "value", "-s", "LABEL", sticks[i]->PartitionPath(1)});
        EXPECT_EQ(label, "Tarnwick\n");
    }
    EXPECT_EQ(bar->maximum(), 100) << "the marquee is off";
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(test::ReadAllDirect(bystander.Path(), 16ull << 20), bystanderBefore) << "a drive nobody chose";
}

}  // namespace
}  // namespace tarnwick
