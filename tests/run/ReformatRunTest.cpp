// Whole Reformat runs through the real window on real loop devices: the
// status lines and the bar while it runs, Abort refused, the outcome, and
// the drives' new file systems afterwards.
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/tree/DriveTree.h"
#include "app/window/MainWindow.h"
#include "app/window/RunCommands.h"
#include "common/ProcessState.h"
#include "platform/linux/SysRoot.h"
#include "platform/linux/ToolProcess.h"
#include "tests/app/AppTestSupport.h"
#include "tests/run/DialogScript.h"
#include "tests/run/WindowRun.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick {
namespace {

using test::DialogScript;
using test::LoopDevice;

// Reformats two loop drives through the window while mkntfs is held at a gate, so the running
// state lasts as long as the checks need. The dialog answers are queued and the held tool is put
// on PATH before Run is pressed. Once both formats have started, an abort is tried, then the gate
// opens and the test waits for the run to go idle. A third drive stays unchecked and is compared
// byte for byte with its earlier content.
class ReformatRunTest : public test::WindowRun {
protected:
};

// mkntfs held: a stand-in in front of PATH that tells it was started, waits
// until the test lets it go, then runs the real tool. Going, it lets every
// one go and puts PATH back.
class HeldFormatTool {
public:
    explicit HeldFormatTool(const std::string& real) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        // $$ is the shell's process id, so each start leaves a file of its own for Started() to
        // count.
        test::WriteFile(dir_ / "mkntfs",
                        "#!/bin/sh\n: > " + dir_ / "started.$$" + "\nwhile [ ! -e " + dir_ / "released" +
                            " ]; do sleep 0.05; done\nexec " + real + " \"$@\"\n",
                        true);
        setenv("PATH", (dir_.Path() + ":" + saved_).c_str(), 1);
    }
    ~HeldFormatTool() {
        Release();
        setenv("PATH", saved_.c_str(), 1);
    }
    unsigned Started() const {
        unsigned count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
            if (entry.path().filename().string().rfind("started.", 0) == 0) ++count;
        return count;
    }
    // The file stays in place, so a format started after this goes straight on to the real tool.
    void Release() const { test::WriteFile(dir_ / "released", ""); }

private:
    test::TempDir dir_;
    std::string saved_;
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
    // Looked up before HeldFormatTool changes PATH; afterwards the search could find the held
    // script, which would then exec itself.
    const std::string real = platform::FindTool("mkntfs");
    ASSERT_FALSE(real.empty());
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
    // One step for each expected dialog: two confirmations, the first with its check box ticked,
    // then the refused abort and the completion message.
    DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click("Yes"), DialogScript::Click("OK"),
                         DialogScript::Click("OK")});
    // The run goes on until both drives' mkntfs are let go.
    HeldFormatTool tool(real);
    OnRun(window);

    auto* bar = test::Find<QProgressBar>(window, IdProgressBar);
    // With two scripts started and neither released, no drive can finish while the checks below
    // run.
    ASSERT_TRUE(ServeUntil([&] {
        return tool.Started() == 2 && StatusLine(*sticks[0]) == "Reformatting." &&
               StatusLine(*sticks[1]) == "Reformatting.";
    }, 60));
    // A QProgressBar with minimum and maximum both 0 shows a busy bar instead of a share done.
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 0) << "a marquee while it runs";
    OnRun(window);  // the Run button reads "Abort" now: refused
    EXPECT_EQ(runState.load(), RunState::Running);
    tool.Release();
    // Exit must be enabled again as well as the state idle, since the checks below read what the
    // window shows after the run.
    ASSERT_TRUE(ServeUntil([&] {
        return runState.load() == RunState::Idle && test::Find<QPushButton>(window, IdExit)->isEnabled();
    }));

    // An ASSERT, because the lines below index up to 3.
    ASSERT_EQ(script.Seen().size(), 4u);
    EXPECT_EQ(script.Seen()[2].title, "Tarnwick - Warning");
    EXPECT_EQ(script.Seen()[2].text,
              "Unable to abort operation at this time. Please wait for pending tasks to be completed.");
    EXPECT_EQ(script.Seen()[3].text, "Imaging Completed!");
    for (int i : {0, 1}) {
        SCOPED_TRACE(sticks[i]->Path());
        EXPECT_EQ(StatusLine(*sticks[i]), "Reformat Completed.");
        EXPECT_EQ(RecordOf(*sticks[i])->status.load(), DriveStatus::Done);
        // With -p blkid probes the device itself and bypasses its cache, so the label is the one
        // now on the drive.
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
