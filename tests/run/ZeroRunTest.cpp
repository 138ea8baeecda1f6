// Whole Zero runs through the real window on real loop devices: the user
// checks drives, confirms, watches and reads the outcome; afterwards the
// drives are read back past the page cache.
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <QLabel>

#include <algorithm>
#include <regex>
#include <chrono>
#include <thread>

#include "app/tree/DriveTree.h"
#include "app/window/MainWindow.h"
#include "app/window/RunCommands.h"
#include "common/ProcessState.h"
#include "platform/linux/SysRoot.h"
#include "tests/app/AppTestSupport.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/run/DialogScript.h"
#include "tests/run/WindowRun.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick {
namespace {

using test::DialogScript;
using test::LoopDevice;

// Zeroes sticks that were filled with 0xAA, so a byte the run skipped still shows. A test sets up
// its devices, names them as test drives, opens the window, checks the rows, picks Zero and lets a
// script answer the boxes. Where the timing matters, the stick lies on a file that stops serving
// at a given offset until Release, which lets a test look at a run in mid-flight. Such a file has
// to be released before the test waits for the end of the run.
class ZeroRunTest : public test::WindowRun {
protected:
    // True for an empty vector too, so it says something only about bytes that were really read.
    static bool AllZero(const std::vector<unsigned char>& bytes) {
        return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
    }
};

TEST_F(ZeroRunTest, TwoDrivesZeroedSideBySideAndTheUncheckedOneUntouched) {
    TARNWICK_REQUIRE_LOOP();
    // One 512-byte sector more than 100 MiB, so the last write is a short one.
    const uint64_t oddSize = (100ull << 20) + 512;
    auto first = Stick(oddSize);
    // GPT keeps a second copy of its header in the last sector, so this stick is clean only if the
    // zeroing reaches the very end.
    auto second = Stick(64ull << 20, "label: gpt\nsize=20M\nsize=20M\n");
    auto bystander = Stick(32ull << 20);
    std::vector<unsigned char> bystanderBefore = test::ReadAllDirect(bystander->Path(), 32ull << 20);
    platform::SetTestDrives({first->Path(), second->Path(), bystander->Path()});

    MainWindow window;
    Check(*first);
    Check(*second);
    test::Find<QRadioButton>(window, IdZeroAction)->click();
    DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click("Yes"), DialogScript::Click("OK")});
    OnRun(window);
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
    // The first child is still the partition's own line, as the run puts a status line only under
    // the drives it works on.
    EXPECT_EQ(StatusLine(*bystander).rfind("Label:", 0), 0u) << "no status line under the unchecked drive";

    // The next run asks for a refresh first.
    QString text;
    test::AnswerNextBox(QMessageBox::Ok, nullptr, &text);
    // The finished run has left refreshNeeded set, so this press ends at the notice and starts
    // nothing.
    OnRun(window);
    EXPECT_EQ(text, "Available drives on the system may have changed. Please refresh drives before continuing.");
}

// A write-protected stick beside a writable one: its line says why it
// failed, its bytes stay, the other is zeroed. The window's picture is
// saved for a look by eye (/tmp/tarnwick-write-protected.png).
TEST_F(ZeroRunTest, WriteProtectedStickSaysSoOnItsLine) {
    TARNWICK_REQUIRE_LOOP();
    auto writable = Stick(16ull << 20);
    auto locked = Stick(16ull << 20);
    // Sets the kernel's read-only flag on the device after Stick has filled and partitioned it,
    // which needs it writable.
    test::RunOrFail({"blockdev", "--setro", locked->Path()});
    // Takes the flag off again on every way out, a failed ASSERT included. Declared after the
    // stick, it is destroyed first, while the device still exists.
    struct Writable {
        std::string path;
        ~Writable() { test::Run({"blockdev", "--setrw", path}); }
    } restore{locked->Path()};
    const auto lockedBefore = test::ReadAllDirect(locked->Path(), 16ull << 20);
    platform::SetTestDrives({writable->Path(), locked->Path()});

    MainWindow window;
    window.show();
    Check(*writable);
    Check(*locked);
    test::Find<QRadioButton>(window, IdZeroAction)->click();
    DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click("Yes"), DialogScript::Click("OK")});
    OnRun(window);
    ASSERT_TRUE(WaitForRunEnd(window));

    // The whole line is compared: a drive that failed shows its reason and no throughput.
    EXPECT_EQ(StatusLine(*locked), "Drive is write-protected.");
    EXPECT_EQ(StatusLine(*writable).rfind("Zero Completed.", 0), 0u) << StatusLine(*writable);
    EXPECT_EQ(test::ReadAllDirect(locked->Path(), 16ull << 20), lockedBefore);
    EXPECT_TRUE(AllZero(test::ReadAllDirect(writable->Path(), 16ull << 20)));
    EXPECT_TRUE(window.grab().save("/tmp/tarnwick-write-protected.png"));
}

// A mounted volume taken over by the run: the unmount is told in the log
// pane, and once the run ends the tree shows the drive as it is (no mount
// point, its zeroed layout) under its result line.
TEST_F(ZeroRunTest, TakenOverVolumeIsToldAndGoneFromTheTreeAfterTheRun) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4";
    auto stick = Stick(32ull << 20, "type=83\n");
    test::RunOrFail({"mkfs.ext4", "-q", "-F", stick->PartitionPath(1)});
    // Mounted before the window opens, so that the discovery sees the mount point and puts it on
    // the drive's line.
    const std::string point = stick->MountPartition(1, folder / "DATA");
    platform::SetTestDrives({stick->Path()});

    MainWindow window;
    QTreeWidgetItem* line = TreeItemOf(*RecordOf(*stick));
    ASSERT_NE(line->text(0).toStdString().find(point), std::string::npos) << line->text(0).toStdString();
    Check(*stick);
    test::Find<QRadioButton>(window, IdZeroAction)->click();
    DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click("Yes"), DialogScript::Click("OK")});
    OnRun(window);
    ASSERT_TRUE(WaitForRunEnd(window));
    QCoreApplication::processEvents();

    const std::string pane = window.LogPane().toPlainText().toStdString();
    EXPECT_NE(pane.find("Unmounted " + point + " (" + stick->PartitionPath(1) + ")."), std::string::npos) << pane;
    EXPECT_EQ(StatusLine(*stick).rfind("Zero Completed.", 0), 0u) << "the result line stays first";
    // Looked up again instead of using the pointer from before the run, because the tree may have
    // been rebuilt since.
    const std::string driveLine = TreeItemOf(*RecordOf(*stick))->text(0).toStdString();
    EXPECT_EQ(driveLine.find(point), std::string::npos) << driveLine;
    EXPECT_NE(driveLine.find("Part. Type: RAW"), std::string::npos) << "the zeroed drive has no table now: " << driveLine;
    // The single child is the status line.
    EXPECT_EQ(TreeItemOf(*RecordOf(*stick))->childCount(), 1) << "no partition line: the drive holds none now";
}

TEST_F(ZeroRunTest, EachDrivesThroughputRunsOverItsOwnTime) {
    REQUIRE_FUSE();
    // The small drive starts and ends while the large one is held past
    // 32 MiB; the large one goes on only once the small one is done.
    test::FaultyFile held(96ull << 20, {"--hold-from", std::to_string(32ull << 20)});
    ASSERT_TRUE(held.Ready());
    std::vector<std::unique_ptr<LoopDevice>> sticks;
    sticks.push_back(std::make_unique<LoopDevice>(64ull << 20));
    // A loop device over the held file, so the hold acts on the drive's own reads and writes.
    sticks.push_back(std::make_unique<LoopDevice>(held.Path()));
    for (const auto& stick : sticks) {
        ASSERT_TRUE(stick->Ok());
        stick->Partition("type=7\n");
    }
    platform::SetTestDrives({sticks[0]->Path(), sticks[1]->Path()});
    MainWindow window;
    for (const auto& stick : sticks) Check(*stick);
    test::Find<QRadioButton>(window, IdZeroAction)->click();
    DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click("Yes"), DialogScript::Click("OK")});
    OnRun(window);
    const DriveRecord& small = *RecordOf(*sticks[0]);
    const DriveRecord& large = *RecordOf(*sticks[1]);
    // Kept in a variable and not asserted at once: a failed ASSERT would leave the test while the
    // large drive is still held.
    const bool smallEnded = ServeUntil([&] { return small.workerFinished.load() && held.Held(0); });
    EXPECT_FALSE(large.workerFinished.load());
    held.Release();
    ASSERT_TRUE(WaitForRunEnd(window));
    // Safe to stop here, as the file is released and the run is over.
    ASSERT_TRUE(smallEnded) << "the small drive ended while the large one was held";

    for (const auto& stick : sticks) {
        SCOPED_TRACE(stick->Path());
        const DriveRecord& record = *RecordOf(*stick);
        ASSERT_EQ(record.status.load(), DriveStatus::Done);
        ASSERT_GT(record.endTime.load(), record.startTime.load());
        // The times are counter ticks, and counterFrequency is the number of ticks in a second.
        const double seconds = static_cast<double>(record.endTime.load() - record.startTime.load()) / counterFrequency;
        // The MB on the line are units of 1048576 bytes: 64 MiB in 2 seconds gives 32. If the
        // small drive were timed to the end of the whole run, its figure would come out too low.
        const double expected = static_cast<double>(record.diskSize) / 1048576.0 / seconds;
        const std::string line = StatusLine(*stick);
        const std::string prefix = "Zero Completed. Avg Throughput: ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        // stod stops at the space before the unit.
        const double shown = std::stod(line.substr(prefix.size()));
        // 3 percent plus 0.05 for rounding: with 32 expected, about 1.01 either way is accepted.
        EXPECT_NEAR(shown, expected, expected * 0.03 + 0.05) << line;
    }
    EXPECT_LT(small.endTime.load(), large.endTime.load());
}

// While a drive works its line tells the time left; the banner at the end
// counts how the drives ended.
TEST_F(ZeroRunTest, LinesTellTheTimeLeftAndTheBannerCountsTheDrives) {
    REQUIRE_FUSE();
    test::FaultyFile held(96ull << 20, {"--hold-from", std::to_string(32ull << 20)});
    // The first 8 of 32 MiB work, which is enough for the partition table to be written; the
    // failure comes in the middle of the zeroing.
    test::FaultyFile failing(32ull << 20, {"--fail-from", std::to_string(8ull << 20)});
    ASSERT_TRUE(held.Ready() && failing.Ready());
    std::vector<std::unique_ptr<LoopDevice>> sticks;
    sticks.push_back(std::make_unique<LoopDevice>(32ull << 20));
    sticks.push_back(std::make_unique<LoopDevice>(held.Path()));
    sticks.push_back(std::make_unique<LoopDevice>(failing.Path()));
    for (const auto& stick : sticks) {
        ASSERT_TRUE(stick->Ok());
        stick->Partition("type=7\n");
    }
    platform::SetTestDrives({sticks[0]->Path(), sticks[1]->Path(), sticks[2]->Path()});
    MainWindow window;
    for (const auto& stick : sticks) Check(*stick);
    test::Find<QRadioButton>(window, IdZeroAction)->click();
    std::string count;
    // Reads the count from the banner before the click, since the click closes it.
    DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click("Yes"), [&count](QWidget& banner) {
                             if (auto* line = banner.findChild<QLabel*>("runCount")) count = line->text().toStdString();
                             DialogScript::Click("OK")(banner);
                         }});
    OnRun(window);
    // Held past 32 MiB of 96, the drive's own pace tells what is left.
    const std::regex left(R"(^Zero Progress: .*, \d+:\d\d left$)");
    // The time left is looked for only while the drive is held, so the line cannot move on to its
    // result in between.
    const bool told = ServeUntil([&] { return held.Held() && std::regex_match(StatusLine(*sticks[1]), left); });
    // EXPECT and not ASSERT, so that a miss still gets to the release below.
    EXPECT_TRUE(told) << StatusLine(*sticks[1]);
    held.Release();
    ASSERT_TRUE(WaitForRunEnd(window));
    // The drive that was held is the one whose line did tell a time left, so this shows that the
    // text was taken away.
    EXPECT_EQ(StatusLine(*sticks[1]).find(" left"), std::string::npos) << "an ended drive has nothing left";
    EXPECT_EQ(RecordOf(*sticks[2])->status.load(), DriveStatus::Failed) << StatusLine(*sticks[2]);
    // The healthy drive and the released one make the 2; the failed one is counted among the 3 but
    // not as done.
    EXPECT_EQ(count, "2 of 3 drives done, 1 failed");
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
    OnRun(window);
    ASSERT_TRUE(WaitForRunEnd(window));
    // Compared as a whole: with so little written, no throughput is added to the line.
    EXPECT_EQ(StatusLine(*stick), "Zero Completed.");
    auto bytes = test::ReadAllDirect(stick->Path(), 16ull << 20);
    // 34 sectors of 512 bytes are 17408 bytes: the protective boot record, the GPT header and 32
    // sectors of partition entries.
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 34 * 512, [](unsigned char b) { return b == 0; }));
    // The very next byte still has the fill pattern, so the zeroing stopped exactly there.
    EXPECT_EQ(bytes[34 * 512], 0xAA) << "only the boot areas";
    EXPECT_FALSE(window.BootOnlyOption().isChecked()) << "the options return to the action's defaults";
}

TEST_F(ZeroRunTest, AbortWhileZeroing) {
    REQUIRE_FUSE();
    // The drive holds the zeroing past its first request until the abort
    // has been asked for.
    const uint64_t size = 64ull << 20;
    // The drive stops at 30 of 64 MiB, so it cannot finish before the abort is asked for, however
    // fast the machine is.
    test::FaultyFile held(size, {"--hold-from", std::to_string(30ull << 20)});
    ASSERT_TRUE(held.Ready());
    auto stick = std::make_unique<LoopDevice>(held.Path());
    ASSERT_TRUE(stick->Ok());
    stick->Partition("type=7\n");
    platform::SetTestDrives({stick->Path()});
    MainWindow window;
    Check(*stick);
    test::Find<QRadioButton>(window, IdZeroAction)->click();
    // In order: the drive's question, the final warning, the question whether to abort, and the
    // closing message.
    DialogScript script({DialogScript::Click("Yes"), DialogScript::Click("Yes"), DialogScript::Click("Yes"),
                         DialogScript::Click("OK")});
    OnRun(window);
    DriveRecord* record = RecordOf(*stick);
    // Not asserted yet, because the drive must be released whatever the result.
    const bool reached = ServeUntil([&] { return held.Held(0); });
    EXPECT_EQ(runState.load(), RunState::Running);
    if (reached) OnRun(window);  // the Run button reads "Abort" now
    // Only after the abort has been confirmed: released earlier, the drive could run to its end
    // and the run would count as done.
    held.Release();
    ASSERT_TRUE(WaitForRunEnd(window));
    ASSERT_TRUE(reached) << "the zeroing reached the held part of the drive";

    ASSERT_EQ(script.Seen().size(), 4u);
    // The third box is the abort question, put up by the second press of Run.
    EXPECT_EQ(script.Seen()[2].title, "Tarnwick - Warning");
    EXPECT_EQ(script.Seen()[3].text, "Imaging Failed!");
    EXPECT_EQ(StatusLine(*stick), "User abort");
    EXPECT_EQ(record->status.load(), DriveStatus::Aborted);
    EXPECT_LT(record->driveBytes.load(), size) << "stopped before the end";
    EXPECT_LT(test::Find<QProgressBar>(window, IdProgressBar)->value(), 100) << "the bar stays where it was";
    // The button has gone back from "Abort" to the name of the action.
    EXPECT_EQ(test::Find<QPushButton>(window, IdRun)->text(), "Zero");
    EXPECT_TRUE(test::Find<QPushButton>(window, IdRefreshDrives)->isEnabled());
    QString text;
    test::AnswerNextBox(QMessageBox::Ok, nullptr, &text);
    // An aborted run asks for a refresh just as a finished one does, since the drive has been
    // changed in part.
    OnRun(window);
    EXPECT_EQ(text, "Available drives on the system may have changed. Please refresh drives before continuing.");
}

}  // namespace
}  // namespace tarnwick
