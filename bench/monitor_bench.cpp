// Figures of the progress monitor and of a whole run, with the real window
// on Qt's offscreen platform. Prints figures; judges nothing.
//
//   monitor_bench passes [drives] [seconds] [interval-ms] [rounds]
//       Drive records (32) in the tree, one stand-in worker per drive that
//       counts bytes for a few seconds without touching a device, the real
//       monitor and window. Prints the UI thread's CPU time per monitor
//       pass and the dead time from the last worker's end to the banner.
//   monitor_bench zero /dev/loopA /dev/loopB ...   (root; destroys them)
//       A real Zero run of these drives through the window and run control,
//       every question answered Yes. Prints the dead time and the peak
//       resident memory of this process.
//   monitor_bench dd /dev/loopA /dev/loopB ...     (root; destroys them)
//       dd if=/dev/zero bs=1M oflag=direct on all of them at once. Prints
//       the wall time and the peak resident memory of the dd processes.
//
// bench/monitor_bench.sh sets up loop devices and runs all three.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "app/run/ControlIds.h"
#include "app/tree/DriveTree.h"
#include "app/window/MainWindow.h"
#include "app/run/MonitorBridge.h"
#include "app/window/RunCommands.h"
#include "common/ProcessState.h"
#include "run/ProgressMonitor.h"
#include "platform/linux/SysRoot.h"

using namespace tarnwick;

namespace {

double Ms(int64_t ticks) { return static_cast<double>(ticks) * 1000.0 / counterFrequency; }

int64_t ThreadCpu(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Peak and current resident memory of this process, kB, from /proc.
long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
    return -1;
}

// Answers the dialogs of a run: Yes to every question ("don't prompt again"
// on the first drive), and OK to the banner, noting when the banner showed.
class DialogAnswers : public QObject {
public:
    std::atomic<int64_t> bannerAt{0};

    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::Show) return false;
        auto* dialog = qobject_cast<QDialog*>(object);
        if (!dialog) return false;
        if (dialog->windowTitle() == "Tarnwick - Imaging complete" && bannerAt.load() == 0) bannerAt = CounterNow();
        QTimer::singleShot(0, dialog, [dialog] {
            if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                if (QAbstractButton* yes = box->button(QMessageBox::Yes)) yes->click();
                else box->accept();
                return;
            }
            if (auto* dontPrompt = dialog->findChild<QCheckBox*>()) dontPrompt->setChecked(true);
            for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
                QString text = button->text().remove('&');
                if (text == "Yes" || text == "OK") {
                    button->click();
                    return;
                }
            }
        });
        return false;
    }
};

// The program folder of the run (log file, default image), removed at exit.
void PrepareFolder() {
    char pattern[] = "/tmp/tarnwick-bench-XXXXXX";
    if (!mkdtemp(pattern)) return;
    programFolder = pattern;
    std::atexit([] { std::filesystem::remove_all(programFolder); });
}

// The view of the run: the real bridge, with a look at the UI thread's CPU
// clock at every pass.
class SampledView : public MonitorView {
public:
    SampledView(MonitorView& inner, clockid_t uiClock) : inner_(inner), uiClock_(uiClock) {}
    std::vector<int64_t> samples;

    void StartProgressBar(bool marquee) override { inner_.StartProgressBar(marquee); }
    void RemovePartitionLines(int slot) override { inner_.RemovePartitionLines(slot); }
    void AddStatusLine(int slot, const std::string& text, int image, int kind) override {
        inner_.AddStatusLine(slot, text, image, kind);
    }
    void SetStatusLine(int slot, const std::string* text, int image, int kind) override {
        inner_.SetStatusLine(slot, text, image, kind);
        // The first drive ends first; while it runs its lamp changes once a pass.
        if (slot == 0 && (image == ImageLampLit || image == ImageLampDark)) samples.push_back(ThreadCpu(uiClock_));
    }
    void SetProgress(int percent) override { inner_.SetProgress(percent); }
    void ShowCompletion(bool failed) override { inner_.ShowCompletion(failed); }
    void EnableControls() override { inner_.EnableControls(); }
    void FinishProgressBar(bool marquee, bool failed) override { inner_.FinishProgressBar(marquee, failed); }

private:
    MonitorView& inner_;
    clockid_t uiClock_;
};

void FillRecords(int drives) {
    driveTable.Clear();
    for (int slot = 0; slot < drives; ++slot) {
        DriveRecord& d = driveTable.records[slot];
        d.devicePath = "/dev/benchstick" + std::to_string(slot);
        d.displayName = "Bench Stick " + std::to_string(slot);
        d.serialNumber = "BENCH" + std::to_string(1000 + slot);
        d.diskNumber = static_cast<uint32_t>(slot + 1);
        d.diskSize = 16'008'609'792ull;
        d.partitions.resize(2);
        d.partitions[0].partitionInfo.partitionLength = 15'000'000'000;
        d.partitions[0].volumePath = d.devicePath + "p1";
        d.partitions[0].fileSystem = "vfat";
        d.partitions[1].partitionInfo.partitionLength = 512ll << 20;
        d.selected = true;
    }
}

int Passes(int drives, double seconds, int interval, int rounds) {
    PrepareFolder();
    platform::SetTestDrives({"/dev/tarnwick-bench-no-such-drive"});  // discovery finds nothing
    MainWindow window;
    window.show();
    DialogAnswers answers;
    qApp->installEventFilter(&answers);
    clockid_t uiClock;
    pthread_getcpuclockid(pthread_self(), &uiClock);
    SetMonitorInterval(interval);
    currentAction = ActionType::Zero;

    std::printf("passes: %d drive records, workers of %.1f s, pass every %d ms, %d rounds\n", drives, seconds,
                interval, rounds);
    std::vector<double> firstPass, perPass, deadTimes;
    for (int round = 0; round < rounds; ++round) {
        FillRecords(drives);
        BuildDriveTree(window.Tree(), driveTable);
        answers.bannerAt = 0;
        runState = RunState::Idle;

        for (int slot = 0; slot < drives; ++slot) {
            DriveRecord& d = driveTable.records[slot];
            // Staggered ends, so that drives finish on different passes.
            const int64_t length = static_cast<int64_t>(seconds * (0.8 + 0.2 * slot / drives) * counterFrequency);
            d.workerThread = std::thread([&d, length] {
                WaitForRunEvent(std::chrono::hours(1), [] { return runState.load() != RunState::Idle; });
                d.startTime = CounterNow();
                d.SetStatus(DriveStatus::Working, "");
                for (int64_t now = CounterNow(); now - d.startTime.load() < length; now = CounterNow()) {
                    double share = static_cast<double>(now - d.startTime.load()) / static_cast<double>(length);
                    d.driveBytes = static_cast<uint64_t>(share * static_cast<double>(d.diskSize));
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                d.driveBytes = d.diskSize;
                d.endTime = CounterNow();
                d.SetStatus(DriveStatus::Done, "");
                d.workerFinished = true;
                SignalRunEvent();
            });
        }

        MonitorBridge bridge(window);
        SampledView view(bridge, uiClock);
        QEventLoop loop;
        std::thread monitor([&] {
            ProgressMonitor(driveTable, static_cast<unsigned>(drives), false, view);
            QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        });
        loop.exec();
        monitor.join();
        QCoreApplication::processEvents();

        int64_t lastEnd = 0;
        for (int slot = 0; slot < drives; ++slot) lastEnd = std::max(lastEnd, driveTable.records[slot].endTime.load());
        deadTimes.push_back(Ms(answers.bannerAt.load() - lastEnd));
        // From one pass to the next: the UI thread's work for one pass. The
        // first pass of a run also creates the lines (and, in the first
        // round, draws the images and fills the font caches).
        for (size_t i = 1; i < view.samples.size(); ++i)
            (i == 1 ? firstPass : perPass).push_back(Ms(view.samples[i] - view.samples[i - 1]));
        std::printf("  round %d: %zu passes, dead time %.1f ms\n", round + 1, view.samples.size(), deadTimes.back());
    }
    qApp->removeEventFilter(&answers);
    driveTable.Clear();

    std::sort(perPass.begin(), perPass.end());
    std::sort(deadTimes.begin(), deadTimes.end());
    if (perPass.empty()) return 1;
    double mean = std::accumulate(perPass.begin(), perPass.end(), 0.0) / perPass.size();
    std::printf("UI thread per pass (%d drives): mean %.2f ms, median %.2f ms, max %.2f ms over %zu passes\n", drives,
                mean, perPass[perPass.size() / 2], perPass.back(), perPass.size());
    std::printf("UI thread, first pass of each round:");
    for (double ms : firstPass) std::printf(" %.2f ms", ms);
    std::printf("\n");
    std::printf("dead time, last worker's end to banner: median %.1f ms, max %.1f ms\n",
                deadTimes[deadTimes.size() / 2], deadTimes.back());
    return 0;
}

int Zero(const std::vector<std::string>& devices) {
    PrepareFolder();
    platform::SetTestDrives(devices);
    MainWindow window;
    window.show();
    DialogAnswers answers;
    qApp->installEventFilter(&answers);
    const long before = StatusKb("VmRSS:");

    int checked = 0;
    for (auto& record : driveTable.records)
        if (QTreeWidgetItem* item = TreeItemOf(record)) {
            item->setCheckState(0, Qt::Checked);
            ++checked;
        }
    if (checked != static_cast<int>(devices.size())) {
        std::fprintf(stderr, "found %d of %zu drives; the log:\n%s\n", checked, devices.size(),
                     window.LogPane().toPlainText().toStdString().c_str());
        return 1;
    }
    window.findChild<QRadioButton*>(IdName(IdZeroAction))->click();

    const int64_t begin = CounterNow();
    OnRun(window);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (runState.load() == RunState::Idle && window.findChild<QPushButton*>(IdName(IdExit))->isEnabled())
            loop.quit();
    });
    poll.start(5);
    loop.exec();

    int64_t lastEnd = 0;
    uint64_t bytes = 0;
    int done = 0;
    for (auto& record : driveTable.records) {
        if (!record.selected) continue;
        lastEnd = std::max(lastEnd, record.endTime.load());
        bytes += record.driveBytes.load();
        if (record.status.load() == DriveStatus::Done) ++done;
    }
    std::printf("zero run: %d of %zu drives Done, %.1f MiB in %.2f s\n", done, devices.size(), bytes / 1048576.0,
                Ms(answers.bannerAt.load() - begin) / 1000.0);
    std::printf("dead time, last worker's end to banner: %.1f ms\n", Ms(answers.bannerAt.load() - lastEnd));
    std::printf("resident memory: %.1f MiB before the run, peak %.1f MiB (%zu drives)\n", before / 1024.0,
                StatusKb("VmHWM:") / 1024.0, devices.size());
    qApp->removeEventFilter(&answers);
    driveTable.Clear();
    return done == static_cast<int>(devices.size()) ? 0 : 1;
}

int Dd(const std::vector<std::string>& devices) {
    const int64_t begin = CounterNow();
    std::vector<pid_t> children;
    for (const std::string& device : devices) {
        pid_t pid = fork();
        if (pid == 0) {
            // dd's "No space left on device" at the device's end is no news.
            int quiet = ::open("/dev/null", O_WRONLY);
            if (quiet >= 0) dup2(quiet, 2);
            std::string of = "of=" + device;
            execlp("dd", "dd", "if=/dev/zero", of.c_str(), "bs=1M", "oflag=direct", "status=none", nullptr);
            _exit(127);
        }
        if (pid > 0) children.push_back(pid);
    }
    long sum = 0, largest = 0;
    for (pid_t pid : children) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);  // dd ends with "No space left" at the device's end
        sum += usage.ru_maxrss;
        largest = std::max(largest, usage.ru_maxrss);
    }
    std::printf("%zu x dd bs=1M oflag=direct at once: %.2f s; peak resident memory %.1f MiB together, %.1f MiB the "
                "largest\n",
                children.size(), Ms(CounterNow() - begin) / 1000.0, sum / 1024.0, largest / 1024.0);
    return 0;
}

// The offscreen platform's notes on what it cannot do are no figures.
void QuietHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    if (message.contains("propagateSizeHints") || message.contains("XDG_RUNTIME_DIR")) return;
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    qInstallMessageHandler(QuietHandler);
    std::string mode = argc > 1 ? argv[1] : "";
    std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
    if (mode == "dd" && !rest.empty()) return Dd(rest);
    QApplication app(argc, argv);
    if (mode == "passes") {
        int drives = rest.size() > 0 ? std::atoi(rest[0].c_str()) : MaxDrives;
        double seconds = rest.size() > 1 ? std::atof(rest[1].c_str()) : 5.0;
        int interval = rest.size() > 2 ? std::atoi(rest[2].c_str()) : 500;
        int rounds = rest.size() > 3 ? std::atoi(rest[3].c_str()) : 3;
        return Passes(std::clamp(drives, 1, MaxDrives), seconds, interval, std::max(rounds, 1));
    }
    if (mode == "zero" && !rest.empty()) return Zero(rest);
    std::fprintf(stderr,
                 "usage: %s passes [drives] [seconds] [interval-ms] [rounds]\n"
                 "       %s zero DEVICE...\n"
                 "       %s dd DEVICE...\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
