// Tarnwick on a desktop: the tree follows drives plugged and pulled (real
// loop devices, the kernel's own uevents), and keeps the results of a run
// while its sticks are pulled; the help page is found where it
// is installed, the launcher hands over only checked display settings, and
// the installation and the Debian package hold what a menu entry needs.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/tree/DriveTree.h"
#include "app/window/HelpPage.h"
#include "app/tree/Hotplug.h"
#include "app/window/MainWindow.h"
#include "app/window/RunCommands.h"
#include "common/ProcessState.h"
#include "run/MonitorView.h"
#include "platform/linux/SysRoot.h"
#include "tests/app/AppTestSupport.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/run/DialogScript.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::FaultyFile;
using test::LoopDevice;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(HelpPage, BesideTheProgramFirstThenTheInstalledDataFolder) {
    struct Case {
        const char* name;
        bool beside, installed;
        const char* expected;  // relative to the test folder, "" for none
    } cases[] = {
        {"build folder", true, false, "bin/HELP/HTML/index.html"},
        {"installed", false, true, "share/tarnwick/HELP/HTML/index.html"},
        {"both", true, true, "bin/HELP/HTML/index.html"},
        {"none", false, false, ""},
    };
    for (const Case& c : cases) {
        test::TempDir root;
        fs::create_directories(root / "bin");
        for (auto [wanted, folder] : {std::pair{c.beside, "bin/HELP/HTML"}, {c.installed, "share/tarnwick/HELP/HTML"}}) {
            if (!wanted) continue;
            fs::create_directories(root / folder);
            test::WriteFile(root / (std::string(folder) + "/index.html"), "<html></html>");
        }
        const std::string found = FindHelpPage(root / "bin");
        EXPECT_EQ(found.empty() ? "" : fs::weakly_canonical(found).string(),
                  *c.expected ? fs::weakly_canonical(root / c.expected).string() : "")
            << c.name;
    }
}

TEST(Hotplug, EventsOfUsbDisksAndTestDrivesOnly) {
    platform::SetTestDrives({"/dev/loop7"});
    struct Case {
        const char* devPath;
        const char* devType;
        bool matters;
    } cases[] = {
        {"/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "disk", true},
        {"/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1", "partition", true},
        {"/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "disk", false},
        {"/devices/virtual/block/loop7", "disk", true},
        {"/devices/virtual/block/loop7/loop7p1", "partition", true},
        {"/devices/virtual/block/loop70", "disk", false},
        {"/devices/virtual/block/loop8/loop8p1", "partition", false},
        {"/devices/virtual/block/loop7", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(HotplugEventMatters(c.devPath, c.devType), c.matters) << c.devPath;
    platform::SetTestDrives({});
}

TEST(Hotplug, SourceIsUdevOnlyWhereUdevdRuns) {
    EXPECT_STREQ(HotplugEventSource(), access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel");
}

class HotplugWindowTest : public ::testing::Test {
protected:
    HotplugWindowTest() {
        programFolder = folder.Path();
        refreshNeeded = false;
        runState = RunState::Idle;
        platform::SetSysRoot("");
    }
    ~HotplugWindowTest() override {
        driveTable.Clear();
        platform::SetTestDrives({});
        programFolder.clear();
        refreshNeeded = false;
    }
    // Serves the window until done() holds or the time is over.
    static bool Serve(const std::function<bool()>& done, int milliseconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (done && done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    static QTreeWidgetItem* LineOf(const LoopDevice& device) {
        for (auto& record : driveTable.records)
            if (record.devicePath == device.Path()) return TreeItemOf(record);
        return nullptr;
    }
    static bool Listed(const LoopDevice& device) { return LineOf(device) != nullptr; }
    // Whether the drive of this disk sequence is listed: a loop number that
    // another test takes again after a detach is another drive.
    static bool ListedAs(const LoopDevice& device, uint64_t sequence) {
        for (auto& record : driveTable.records)
            if (record.devicePath == device.Path() && record.diskSequence == sequence) return true;
        return false;
    }
    static uint64_t SequenceOf(const LoopDevice& device) {
        for (auto& record : driveTable.records)
            if (record.devicePath == device.Path()) return record.diskSequence;
        return 0;
    }
    static bool Checked(const LoopDevice& device) {
        QTreeWidgetItem* line = LineOf(device);
        return line && line->checkState(0) == Qt::Checked;
    }
    static DriveRecord* RecordOf(const LoopDevice& device) {
        for (auto& record : driveTable.records)
            if (record.devicePath == device.Path()) return &record;
        return nullptr;
    }
    // The first line under the drive: its status line after a run.
    static std::string StatusLine(const LoopDevice& device) {
        QTreeWidgetItem* line = LineOf(device);
        return line && line->childCount() ? line->child(0)->text(0).toStdString() : std::string();
    }
    static std::string Log(MainWindow& window) { return window.LogPane().toPlainText().toStdString(); }
    // Zeroes the checked drives, every question answered Yes, and serves the
    // window until the run is over and its banner closed.
    static bool ZeroCheckedDrivesToTheEnd(MainWindow& window) {
        test::Find<QRadioButton>(window, IdZeroAction)->click();
        auto* exitButton = test::Find<QPushButton>(window, IdExit);
        test::DialogScript script({test::DialogScript::Click("Yes", true), test::DialogScript::Click("Yes"),
                                   test::DialogScript::Click("OK")});
        OnRun(window);
        return Serve([&] { return runState.load() == RunState::Idle && exitButton->isEnabled(); }, 300000);
    }
    static void RequireWatching(MainWindow& window) {
        auto* hotplug = window.findChild<DriveHotplug*>();
        ASSERT_NE(hotplug, nullptr);
        ASSERT_TRUE(hotplug->Watching()) << Log(window);
    }

    test::TempDir folder;
};

constexpr const char* Discovery = "Getting list of eligible removable USB drives...";

TEST_F(HotplugWindowTest, PluggedDriveAppearsAndPulledOneGoesWhileTheCheckMarkStays) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice kept(64ull << 20);
    kept.Partition("type=7\n");
    platform::SetTestDrives({kept.Path()});
    MainWindow window;
    RequireWatching(window);
    LineOf(kept)->setCheckState(0, Qt::Checked);
    Serve({}, 100);  // the log lines reach the pane through the event loop
    const size_t discoveries = CountOf(Log(window), Discovery);

    // Plugged: attached, then partitioned (partx makes the partition node).
    LoopDevice plugged(64ull << 20);
    platform::SetTestDrives({kept.Path(), plugged.Path()});
    plugged.Partition("type=83\n");
    ASSERT_TRUE(Serve([&] { return Listed(plugged); }, 5000)) << Log(window);
    Serve({}, HotplugSettleMs * 2);
    std::string log = Log(window);
    EXPECT_EQ(CountOf(log, Discovery), discoveries + 1) << "the burst of events is one refresh\n" << log;
    EXPECT_TRUE(Has(log, "USB drives changed (")) << log;
    EXPECT_TRUE(Checked(kept)) << "the drive that stayed keeps its check mark";
    EXPECT_FALSE(Checked(plugged));
    EXPECT_EQ(test::Find<QLabel>(window, IdDrivesSelected)->text(), "Drives Selected: 1");
    EXPECT_FALSE(refreshNeeded);

    // Pulled: its partitions go and the device is detached.
    const uint64_t sequence = SequenceOf(plugged);
    plugged.RemovePartitionNodes();
    plugged.Detach();
    // A loop device's detach can end after the kernel's last event about it
    // (a probe that had it open defers it): the kernel is then asked to tell
    // once more, as a pulled stick's removal always tells after the fact.
    if (!Serve([&] { return !ListedAs(plugged, sequence); }, 3000)) {
        std::ofstream(("/sys/block/" + plugged.Name() + "/uevent").c_str()) << "change";
    }
    ASSERT_TRUE(Serve([&] { return !ListedAs(plugged, sequence); }, 5000)) << Log(window);
    EXPECT_TRUE(Checked(kept));
    EXPECT_TRUE(Listed(kept));
}

TEST_F(HotplugWindowTest, ChangesDuringARunAreOnlyLoggedAndTheNextOneAfterItUpdatesTheList) {
    REQUIRE_FUSE();
    // The run goes on until the test lets the drive's writes past 16 MiB.
    FaultyFile held(64ull << 20, {"--hold-from", std::to_string(16ull << 20)});
    ASSERT_TRUE(held.Ready());
    LoopDevice busy(held.Path());
    ASSERT_TRUE(busy.Ok());
    busy.Partition("type=7\n");
    platform::SetTestDrives({busy.Path()});
    MainWindow window;
    RequireWatching(window);
    ASSERT_TRUE(Listed(busy)) << Log(window);
    LineOf(busy)->setCheckState(0, Qt::Checked);
    test::Find<QRadioButton>(window, IdZeroAction)->click();
    auto* exitButton = test::Find<QPushButton>(window, IdExit);

    test::DialogScript script({test::DialogScript::Click("Yes", true), test::DialogScript::Click("Yes"),
                               test::DialogScript::Click("OK")});
    OnRun(window);
    ASSERT_FALSE(exitButton->isEnabled()) << "the run started";
    ASSERT_TRUE(held.Held()) << "the zeroing reached the held part of the drive\n" << Log(window);
    LoopDevice plugged(64ull << 20);
    platform::SetTestDrives({busy.Path(), plugged.Path()});
    plugged.Partition("type=83\n");
    ASSERT_TRUE(Serve([&] { return Has(Log(window), "USB drives changed during the run ("); }, 30000)) << Log(window);
    EXPECT_FALSE(exitButton->isEnabled()) << "the run is held until the test lets it go";
    EXPECT_FALSE(Listed(plugged));

    held.Release();
    ASSERT_TRUE(Serve([&] { return runState.load() == RunState::Idle && exitButton->isEnabled(); }, 300000));
    EXPECT_EQ(StatusLine(busy).rfind("Zero Completed.", 0), 0u) << StatusLine(busy);
    EXPECT_FALSE(Listed(plugged)) << "the changes of the run are not looked at again after it";
    EXPECT_TRUE(refreshNeeded);

    // The next change after the run adds the new drive; the drive of the
    // run keeps its result, and the next run still asks for a refresh.
    plugged.AddPartitionNodes();
    ASSERT_TRUE(Serve([&] { return Listed(plugged); }, 5000)) << Log(window);
    EXPECT_EQ(StatusLine(busy).rfind("Zero Completed.", 0), 0u) << StatusLine(busy);
    EXPECT_TRUE(Checked(busy));
    EXPECT_TRUE(refreshNeeded);
}

// After a run over two sticks, pulling one takes out its lines alone: the
// other keeps its result line, its check mark and its record as the run left
// it, and a stick plugged in afterwards is listed beside it, unchecked. The
// next run still asks for Refresh Drives first.
TEST_F(HotplugWindowTest, PullingAFinishedStickKeepsTheResultsOfTheOthers) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice kept(16ull << 20);
    kept.Partition("type=7\n");
    auto pulled = std::make_unique<LoopDevice>(16ull << 20);
    pulled->Partition("type=7\n");
    platform::SetTestDrives({kept.Path(), pulled->Path()});
    MainWindow window;
    RequireWatching(window);
    ASSERT_TRUE(Listed(kept) && Listed(*pulled)) << Log(window);
    LineOf(kept)->setCheckState(0, Qt::Checked);
    LineOf(*pulled)->setCheckState(0, Qt::Checked);
    ASSERT_TRUE(ZeroCheckedDrivesToTheEnd(window));
    const std::string result = StatusLine(kept);
    ASSERT_EQ(result.rfind("Zero Completed.", 0), 0u) << result;
    ASSERT_EQ(StatusLine(*pulled).rfind("Zero Completed.", 0), 0u) << StatusLine(*pulled);
    const DriveRecord* record = RecordOf(kept);
    const uint64_t keptSequence = record->diskSequence;
    const size_t discoveries = CountOf(Log(window), Discovery);

    // Pulled: its lines go, nothing else changes.
    const uint64_t sequence = SequenceOf(*pulled);
    const std::string pulledSerial = pulled->BackingFile();
    pulled->RemovePartitionNodes();
    pulled->Detach();
    if (!Serve([&] { return !ListedAs(*pulled, sequence); }, 3000)) {
        std::ofstream(("/sys/block/" + pulled->Name() + "/uevent").c_str()) << "change";
    }
    ASSERT_TRUE(Serve([&] { return !ListedAs(*pulled, sequence); }, 5000)) << Log(window);
    platform::SetTestDrives({kept.Path()});
    Serve({}, HotplugSettleMs * 2);
    EXPECT_EQ(StatusLine(kept), result) << "the result line of the drive still there";
    EXPECT_TRUE(Checked(kept));
    EXPECT_EQ(RecordOf(kept), record) << "the same record";
    EXPECT_EQ(record->diskSequence, keptSequence);
    EXPECT_EQ(record->status.load(), DriveStatus::Done);
    for (int i = 0; i < window.Tree().topLevelItemCount(); ++i)
        EXPECT_FALSE(Has(window.Tree().topLevelItem(i)->text(0).toStdString(), pulledSerial))
            << "the pulled drive's line is gone";
    EXPECT_EQ(CountOf(Log(window), Discovery), discoveries) << "no refresh of the whole list\n" << Log(window);
    EXPECT_EQ(test::Find<QLabel>(window, IdDrivesSelected)->text(), "Drives Selected: 1");
    ASSERT_TRUE(refreshNeeded) << "the kept drive is as it was before its run";

    // Plugged in afterwards: listed, unchecked, with its partition line.
    LoopDevice arrived(32ull << 20);
    platform::SetTestDrives({kept.Path(), arrived.Path()});
    arrived.Partition("type=83\n");
    ASSERT_TRUE(Serve([&] { return Listed(arrived); }, 5000)) << Log(window);
    Serve({}, HotplugSettleMs * 2);
    EXPECT_FALSE(Checked(arrived));
    ASSERT_EQ(LineOf(arrived)->childCount(), 1);
    EXPECT_EQ(LineOf(arrived)->child(0)->data(0, Qt::UserRole).toInt(), ItemPartition) << "a partition line";
    EXPECT_EQ(StatusLine(kept), result);
    EXPECT_TRUE(Checked(kept));
    EXPECT_EQ(test::Find<QLabel>(window, IdDrivesSelected)->text(), "Drives Selected: 1");

    // No run without a refresh.
    ASSERT_TRUE(refreshNeeded);
    QString text;
    test::AnswerNextBox(QMessageBox::Ok, nullptr, &text);
    OnRun(window);
    EXPECT_EQ(text, "Available drives on the system may have changed. Please refresh drives before continuing.");
    EXPECT_EQ(StatusLine(kept), result);
}

// The next batch: after a run over two of three sticks, Refresh Drives
// (asked and answered) lists the drives afresh, their run's status lines
// gone, and the two sticks of the run stay checked while the third stays
// unchecked, so the next run is one click away.
TEST_F(HotplugWindowTest, RefreshAfterARunKeepsTheChecksOfTheSameSticks) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice first(16ull << 20), second(16ull << 20), other(16ull << 20);
    for (LoopDevice* drive : {&first, &second, &other}) drive->Partition("type=7\n");
    platform::SetTestDrives({first.Path(), second.Path(), other.Path()});
    MainWindow window;
    ASSERT_TRUE(Listed(first) && Listed(second) && Listed(other)) << Log(window);
    LineOf(first)->setCheckState(0, Qt::Checked);
    LineOf(second)->setCheckState(0, Qt::Checked);
    ASSERT_TRUE(ZeroCheckedDrivesToTheEnd(window));
    ASSERT_EQ(StatusLine(first).rfind("Zero Completed.", 0), 0u) << StatusLine(first);
    ASSERT_TRUE(refreshNeeded);
    Serve({}, HotplugSettleMs * 2);  // the run's own changes to the sticks heard of

    QString caption;
    test::AnswerNextBox(QMessageBox::Yes, &caption);
    test::Find<QPushButton>(window, IdRefreshDrives)->click();
    EXPECT_EQ(caption, "Tarnwick - Refresh drives");
    EXPECT_FALSE(refreshNeeded);
    EXPECT_TRUE(Checked(first));
    EXPECT_TRUE(Checked(second));
    EXPECT_FALSE(Checked(other));
    EXPECT_EQ(StatusLine(first).rfind("Zero Completed.", 0), std::string::npos) << "listed afresh";
    EXPECT_EQ(test::Find<QLabel>(window, IdDrivesSelected)->text(), "Drives Selected: 2");
}

// The launcher is only another name for the program beside it: it starts
// it as the user who ran it, with every argument and the environment, and
// asks pkexec for nothing (a stand-in pkexec in PATH would say so).
TEST(Launcher, StartsTheProgramBesideItAsTheUser) {
    if (!test::IsRoot() || !test::HaveTool("setpriv")) GTEST_SKIP() << "needs root and setpriv to become a plain user";
    test::TempDir dir;
    chmod(dir.Path().c_str(), 0755);
    fs::copy_file(TARNWICK_LAUNCHER, dir / "tarnwick-launcher");
    test::WriteFile(dir / "tarnwick", "#!/bin/sh\necho \"tarnwick: $* as $(id -u) on $WAYLAND_DISPLAY\"\n", true);
    test::WriteFile(dir / "pkexec", "#!/bin/sh\necho \"pkexec: $*\"\n", true);
    test::CommandResult result =
        test::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "-i", "PATH=" + dir.Path() + ":/usr/bin:/bin",
                   "WAYLAND_DISPLAY=wayland-1", dir / "tarnwick-launcher", "-l", "--other"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "tarnwick: -l --other as 65534 on wayland-1\n");
}

// Starts an installed program offscreen with -d and returns its log once it
// is ready (as far as it got after 30 s).
std::string StartUpLog(const std::string& program, const std::string& logFile) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        execl(program.c_str(), program.c_str(), "-d", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string log;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && !Has(log, "Ready...")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = test::ReadTextFile(logFile);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return log;
}

const std::vector<std::string> InstalledFiles = {
    "bin/tarnwick",
    "bin/tarnwick-launcher",
    "libexec/tarnwick/tarnwick-helper",
    "share/tarnwick/HELP/HTML/index.html",
    "share/applications/com.holmvale.Tarnwick.desktop",
    "share/metainfo/com.holmvale.Tarnwick.metainfo.xml",
    "share/polkit-1/actions/com.holmvale.tarnwick.policy",
    "share/icons/hicolor/scalable/apps/tarnwick.svg",
    "share/icons/hicolor/16x16/apps/tarnwick.png",
    "share/icons/hicolor/48x48/apps/tarnwick.png",
    "share/icons/hicolor/256x256/apps/tarnwick.png",
    "share/man/man1/tarnwick.1.gz",
};

TEST(Installation, StagedInstallHoldsAValidMenuEntryAndFindsItsHelp) {
    test::TempDir stage;
    test::RunOrFail({"cmake", "--install", TARNWICK_BUILD_DIR, "--prefix", stage.Path()});
    for (const auto& file : InstalledFiles) EXPECT_TRUE(fs::is_regular_file(stage / file)) << file;

    if (test::HaveTool("desktop-file-validate"))
        test::RunOrFail({"desktop-file-validate", stage / "share/applications/com.holmvale.Tarnwick.desktop"});
    if (test::HaveTool("appstreamcli"))
        test::RunOrFail({"appstreamcli", "validate", "--no-net", stage / "share/metainfo/com.holmvale.Tarnwick.metainfo.xml"});
    const std::string desktop = test::ReadTextFile(stage / "share/applications/com.holmvale.Tarnwick.desktop");
    EXPECT_TRUE(Has(desktop, "\nExec=tarnwick\n")) << "the window starts as the user\n" << desktop;
    EXPECT_TRUE(Has(desktop, "\nCategories=System;Utility;\n")) << desktop;
    const std::string policy = test::ReadTextFile(stage / "share/polkit-1/actions/com.holmvale.tarnwick.policy");
    const std::string helper = std::string(">").append(stage / "libexec/tarnwick/tarnwick-helper<");
    EXPECT_TRUE(Has(policy, helper)) << "the helper's installed path\n" << policy;
    EXPECT_TRUE(Has(policy, "<allow_active>auth_admin_keep</allow_active>")) << policy;

    EXPECT_EQ(fs::weakly_canonical(FindHelpPage(stage / "bin")), fs::weakly_canonical(stage / "share/tarnwick/HELP/HTML/index.html"));

    if (!test::IsRoot()) GTEST_SKIP() << "the start of the installed program needs root (no root warning box)";
    const std::string log = StartUpLog(stage / "bin/tarnwick", stage / "bin/Tarnwick.log");
    EXPECT_TRUE(Has(log, "Starting...  Tarnwick v1.3.1002")) << log;
    EXPECT_TRUE(Has(log, "Ready...")) << log;
}

TEST(Installation, DebianPackageDependsOnItsLibrariesAndTheNtfsTools) {
    if (!test::HaveTool("cpack") || !test::HaveTool("dpkg-deb") || !test::HaveTool("dpkg-shlibdeps"))
        GTEST_SKIP() << "needs cpack, dpkg-deb and dpkg-shlibdeps (dpkg-dev)";
    test::TempDir out;
    test::RunOrFail({"cpack", "-G", "DEB", "--config", std::string(TARNWICK_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.Path()});
    std::string deb;
    for (const auto& entry : fs::directory_iterator(out.Path()))
        if (entry.path().extension() == ".deb") deb = entry.path();
    ASSERT_FALSE(deb.empty()) << "no .deb in " << out.Path();

    const std::string depends = test::RunOrFail({"dpkg-deb", "-f", deb, "Depends"});
    for (const char* package :
         {"libqt6widgets6", "libudev1", "libfdisk1", "libblkid1", "qt6-qpa-plugins", "qt6-wayland", "ntfs-3g", "pkexec"})
        EXPECT_TRUE(Has(depends, package)) << package << " in " << depends;
    EXPECT_EQ(test::RunOrFail({"dpkg-deb", "-f", deb, "Package"}), "tarnwick\n");

    test::TempDir root;
    test::RunOrFail({"dpkg-deb", "-x", deb, root.Path()});
    for (const auto& file : InstalledFiles) EXPECT_TRUE(fs::is_regular_file(root / ("usr/" + file))) << file;
    const std::string policy = test::ReadTextFile(root / "usr/share/polkit-1/actions/com.holmvale.tarnwick.policy");
    EXPECT_TRUE(Has(policy, ">/usr/libexec/tarnwick/tarnwick-helper<")) << policy;

    if (!test::IsRoot()) GTEST_SKIP() << "the start of the packaged program needs root (no root warning box)";
    const std::string log = StartUpLog(root / "usr/bin/tarnwick", root / "usr/bin/Tarnwick.log");
    EXPECT_TRUE(Has(log, "Starting...  Tarnwick v1.3.1002")) << log;
    EXPECT_TRUE(Has(log, "Ready...")) << log;
}

}  // namespace
}  // namespace tarnwick
