// The progress monitor against a recording view: the texts, images and bar
// positions it shows for drives whose records change underneath it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <map>
#include <string>
#include <vector>
#include <thread>

#include "common/ActionTable.h"
#include "common/ProcessState.h"
#include "run/ProgressMonitor.h"

using namespace tarnwick;

namespace {

// What one slot of the view has been shown: the latest text, image and kind, and the history of
// the first two. A value of -1 means that none was given yet.
struct Line {
    std::string text;
    int image = -1;
    int kind = -1;
    std::vector<int> images;  // every image it was given
    std::vector<std::string> texts;
};

// Stands in for the real view and keeps what the monitor sends. Workers look at the lines through
// WaitUntil while the monitor runs; the tests read the fields directly once ProgressMonitor has
// returned.
class RecordingView : public MonitorView {
public:
    std::map<int, Line> lines;
    std::vector<int> removed;
    std::vector<int> progress;
    // The run state at each AddStatusLine call, so that a test can tell whether the lines were
    // there before the run was set to Running.
    std::vector<RunState> stateAtLines;
    bool marquee = false;
    int completions = 0;
    bool completionFailed = false;
    RunState stateAtCompletion = RunState::Idle;
    bool enabled = false;
    bool finishedFailed = false;
    // Guards the lines and bar positions, which the monitor changes while a worker or the test's
    // own thread looks at them.
    std::mutex mutex;

    void StartProgressBar(bool m) override { marquee = m; }
    void RemovePartitionLines(int slot) override { removed.push_back(slot); }
    void AddStatusLine(int slot, const std::string& text, int image, int kind) override {
        std::lock_guard<std::mutex> lock(mutex);
        stateAtLines.push_back(runState.load());
        // Replaces whatever the slot held. The first image and text also open the histories, so a
        // line with n images has had n - 1 image updates since it was added.
        lines[slot] = Line{text, image, kind, {image}, {text}};
    }
    // A null text, or a negative image or kind, leaves that part of the line as it was. Only
    // values really given join the histories, which is what lets a test count changes instead of
    // calls.
    void SetStatusLine(int slot, const std::string* text, int image, int kind) override {
        std::lock_guard<std::mutex> lock(mutex);
        Line& line = lines[slot];
        if (text) {
            line.text = *text;
            line.texts.push_back(*text);
        }
        if (image >= 0) {
            line.image = image;
            line.images.push_back(image);
            // Marks the end of a drive in the order of events. A line that is added with a final
            // image from the start makes no such entry, since AddStatusLine records none.
            if (image == ImageDone || image == ImageFailed) events.push_back("final line");
        }
        if (kind >= 0) line.kind = kind;
    }
    void SetProgress(int percent) override {
        std::lock_guard<std::mutex> lock(mutex);
        progress.push_back(percent);
    }
    void ShowCompletion(bool failed) override {
        ++completions;
        completionFailed = failed;
        // Read inside the call, because by the time ProgressMonitor returns the state has moved on
        // to Idle.
        stateAtCompletion = runState.load();
        events.push_back("banner");
    }
    void EnableControls() override {
        enabled = true;
        // The state is folded into the event's text, so one comparison of the event list checks
        // both the order of the calls and that Idle came first.
        events.push_back(runState.load() == RunState::Idle ? "enable when Idle" : "enable too early");
    }
    void FinishProgressBar(bool, bool failed) override {
        finishedFailed = failed;
        events.push_back("bar");
    }
    std::vector<std::string> events;

    // Waits, on a worker's thread, until the lines shown so far satisfy
    // `done`: a worker goes on only once the monitor has shown what the
    // test looks at, however slowly its passes come.
    bool WaitUntil(const std::function<bool(const std::map<int, Line>&)>& done) {
        // The limit keeps a worker from hanging the run if the monitor never shows what is
        // awaited. The workers here ignore the result and go on, and the expectations after the
        // run then report what was not shown.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            {
                // Held while `done` looks at the lines and released before the sleep, so the
                // monitor can update them between two looks.
                std::lock_guard<std::mutex> lock(mutex);
                if (done(lines)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

// Looks through every text the line has had, not just the latest, so a text that was soon replaced
// still counts. The search with rfind at position 0 matches at the start only.
bool HasTextStarting(const Line& line, const std::string& prefix) {
    return std::any_of(line.texts.begin(), line.texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
}

// Images shown on line `slot` so far: its first one and one per pass.
size_t ImagesOf(const std::map<int, Line>& lines, int slot) {
    auto it = lines.find(slot);
    // A slot without a line counts as 0, which differs from 1, a line that was added but not yet
    // touched by a pass.
    return it == lines.end() ? 0 : it->second.images.size();
}

// MB/sec of `bytes` over the ticks from `start` to `end`.
double Speed(uint64_t bytes, int64_t start, int64_t end) {
    // For example, 64 MiB over half of counterFrequency ticks is 64 / 0.5 = 128 MB/sec; a megabyte
    // here is 1048576 bytes. The end must differ from the start.
    return static_cast<double>(bytes) / 1048576.0 / (static_cast<double>(end - start) / counterFrequency);
}

class ProgressMonitorTest : public ::testing::Test {
protected:
    DriveTable table;
    RecordingView view;

    void SetUp() override {
        // Milliseconds between passes, short so that a test sees several quickly. A test that sets
        // a longer interval needs no clean-up, because this runs before each test.
        SetMonitorInterval(20);
        runState = RunState::Idle;
        debugMode = 0;
    }
    void TearDown() override {
        // The action and the run state are globals that outlive the fixture, so they are put back
        // here for the next test.
        for (auto& r : table.records) r.Clear();
        currentAction = ActionType::Write;
        runState = RunState::Idle;
    }

    // Fills a record as a selected drive with one partition, 100 MiB unless told otherwise. The
    // reference points into the table, so the test, its worker and the monitor all work on the
    // same record.
    DriveRecord& Drive(int slot, uint64_t size = 100 << 20) {
        DriveRecord& d = table.records[slot];
        d.devicePath = "/dev/loop" + std::to_string(slot);
        d.diskSize = size;
        d.selected = true;
        d.partitions.resize(1);
        return d;
    }

    // A worker that waits for Running, then runs `body`, then ends (and,
    // when told to, wakes the monitor as the jobs' workers do).
    template <typename Body>
    void Start(DriveRecord& d, Body body, bool signalEnd = false) {
        // The record is captured by reference and the body by copy. What the body itself refers to
        // must live until the worker ends, which holds for locals of a test that waits for
        // ProgressMonitor to return.
        d.workerThread = std::thread([&d, body, signalEnd] {
            // Holding back until the run has begun keeps the body from changing the record while
            // the monitor is still adding its lines. Aborting is accepted too, so that the worker
            // cannot wait for ever in a run that is being stopped.
            while (runState.load() != RunState::Running && runState.load() != RunState::Aborting)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            body(d);
            // Set after the body, so the final status and times are in the record before the
            // worker counts as finished. The signal comes last, so that a monitor it wakes finds
            // the flag already set.
            d.workerFinished = true;
            if (signalEnd) SignalRunEvent();
        });
    }

    static void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

TEST_F(ProgressMonitorTest, ZeroRunShowsProgressBlinksAndEndsWithThroughput) {
    currentAction = ActionType::Zero;
    DriveRecord& d = Drive(0);
    // The half is shown by passes between halfFrom and halfTo: two passes at
    // least, then the worker ends.
    int64_t start = 0, halfFrom = 0, halfTo = 0;
    Start(d, [this, &start, &halfFrom, &halfTo](DriveRecord& r) {
        // Moving the start back gives the speed a solid time to divide by: 50 MiB over at least
        // one second is at most 50 MB/sec.
        start = CounterNow() - counterFrequency;  // one second ago
        r.startTime = start;
        halfFrom = CounterNow();  // a pass that sees Working reads its clock after this
        r.status = DriveStatus::Working;
        r.driveBytes = 50 << 20;
        // Three images are the one the line was added with and two passes. The text is awaited as
        // well, because a pass may see Working before the bytes are set and show a smaller
        // percentage.
        view.WaitUntil([](const std::map<int, Line>& lines) {
            return ImagesOf(lines, 0) >= 3 && HasTextStarting(lines.at(0), "Zero Progress: 50.0% (");
        });
        // Taken before the bytes change and after the half was shown, so the pass that first
        // showed it read its clock before this moment.
        halfTo = CounterNow();
        r.driveBytes = 100 << 20;
        r.SetStatus(DriveStatus::Done, "");
    });
    ProgressMonitor(table, 1, false, view);

    const Line& line = view.lines[0];
    EXPECT_EQ(view.stateAtLines, std::vector<RunState>{RunState::Idle});  // lines exist before Running
    EXPECT_EQ(view.removed, std::vector<int>{0});
    ASSERT_GE(line.texts.size(), 3u);
    EXPECT_EQ(line.texts[0], "");
    // 50 MiB over the time from the start to the pass that showed it.
    auto half = std::find_if(line.texts.begin(), line.texts.end(),
                             [](const std::string& t) { return t.rfind("Zero Progress: 50.0% (", 0) == 0; });
    ASSERT_NE(half, line.texts.end());
    // The number starts after the bracket, and stod stops at the blank before the unit.
    double speed = std::stod(half->substr(half->find('(') + 1));
    // The longest possible time gives the lowest speed and the shortest gives the highest, so the
    // two clock readings of the worker bound the figure. The 0.05 allows for rounding to one
    // decimal.
    EXPECT_GE(speed, Speed(50 << 20, start, halfTo) - 0.05) << *half;
    EXPECT_LE(speed, Speed(50 << 20, start, halfFrom) + 0.05) << *half;
    EXPECT_EQ(half->substr(half->size() - 8), " MB/sec)");
    // Running lines alternate between the two lamps, starting dark (1) then lit (0).
    ASSERT_GE(line.images.size(), 3u);
    EXPECT_EQ(line.images[0], ImageLampDark);
    EXPECT_EQ(line.images[1], ImageLampLit);
    EXPECT_EQ(line.images[2], ImageLampDark);
    EXPECT_EQ(line.image, ImageDone);
    // Only the start and the end of the text are compared, because the figure between them depends
    // on how long the run took.
    EXPECT_EQ(line.text.rfind("Zero Completed. Avg Throughput: ", 0), 0u) << line.text;
    EXPECT_EQ(line.text.substr(line.text.size() - 8), " MB/sec.");
    EXPECT_EQ(view.completions, 1);
    EXPECT_FALSE(view.completionFailed);
    EXPECT_EQ(view.stateAtCompletion, RunState::Running);  // Idle only after the banner closes
    EXPECT_EQ(runState.load(), RunState::Idle);
    EXPECT_TRUE(view.enabled);
    // The worker's thread was already dealt with by the monitor. A std::thread destroyed while
    // still joinable would end the program.
    EXPECT_FALSE(d.workerThread.joinable());
}

TEST_F(ProgressMonitorTest, DeclinedDriveKeepsItsLineAndDoesNotFailTheRun) {
    currentAction = ActionType::Write;
    DriveRecord& declined = Drive(0);
    // Already Aborted before the run and given no worker, so the monitor has nothing to wait for
    // in this slot.
    declined.SetStatus(DriveStatus::Aborted, "User aborted.");
    DriveRecord& good = Drive(1);
    good.imageSize = 1 << 20;
    Start(good, [](DriveRecord& r) {
        r.startTime = CounterNow();
        r.status = DriveStatus::Working;
        r.imageBytes = 1 << 20;
        // Longer than two 20 ms intervals, so the good drive is at work for a while beside the
        // declined one.
        Sleep(50);
        r.SetStatus(DriveStatus::Done, "");
    });
    ProgressMonitor(table, 2, false, view);

    EXPECT_EQ(view.lines[0].text, "User aborted.");
    // One image in all: the line was added as failed and never blinked or changed afterwards.
    EXPECT_EQ(view.lines[0].images, std::vector<int>{ImageFailed});
    EXPECT_EQ(view.lines[0].kind, ItemStatusFailed);
    EXPECT_EQ(view.removed, std::vector<int>{1});  // only the drive that runs loses its partition lines
    EXPECT_EQ(view.lines[1].image, ImageDone);
    EXPECT_FALSE(view.completionFailed);
    EXPECT_FALSE(view.finishedFailed);
}

TEST_F(ProgressMonitorTest, AbortedWorkersFailTheRunAndTheBarStays) {
    currentAction = ActionType::Zero;
    for (int slot = 0; slot < 2; ++slot) {
        // Unlike a drive declined before the run, these two are at work when they abort, and that
        // makes the run a failed one.
        Start(Drive(slot), [](DriveRecord& r) {
            r.status = DriveStatus::Working;
            r.driveBytes = 30 << 20;
            Sleep(80);
            r.SetStatus(DriveStatus::Aborted, "User abort");
        });
    }
    ProgressMonitor(table, 2, false, view);
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(view.lines[slot].text, "User abort");
        EXPECT_EQ(view.lines[slot].image, ImageFailed);
        EXPECT_EQ(view.lines[slot].kind, ItemStatusFailed);
    }
    EXPECT_TRUE(view.completionFailed);
    EXPECT_TRUE(view.finishedFailed);
}

TEST_F(ProgressMonitorTest, WriteWithVerifyMovesTheBarInHalves) {
    currentAction = ActionType::Write;
    DriveRecord& d = Drive(0);
    d.imageSize = 100 << 20;
    d.verifyAfter = true;
    // Steps the worker from the test's thread: 0 holds it at half written, 1 at half verified, and
    // 2 lets it end. Each position of the bar can thus be awaited without relying on timing.
    std::atomic<int> phase{0};
    Start(d, [&phase](DriveRecord& r) {
        r.startTime = CounterNow();
        r.status = DriveStatus::Working;
        r.imageBytes = 50 << 20;  // half written: a quarter of the job
        while (phase.load() == 0) Sleep(1);
        // The verification's start and bytes are stored before the status changes, so that a pass
        // that finds Verifying also finds the figures that go with it.
        r.verifyStartTime = CounterNow();
        r.driveBytes = 50 << 20;  // half verified: three quarters
        r.status = DriveStatus::Verifying;
        while (phase.load() == 1) Sleep(1);
        r.SetStatus(DriveStatus::Done, "");
    });
    // The monitor returns only when the run is over, so it needs its own thread here while this
    // one moves the phases on.
    std::thread monitor([&] { ProgressMonitor(table, 1, false, view); });
    auto waitFor = [&](int percent) {
        // 24000 tries 5 ms apart make about two minutes before giving up.
        for (int i = 0; i < 24000; ++i) {
            {
                std::lock_guard<std::mutex> lock(view.mutex);
                if (std::find(view.progress.begin(), view.progress.end(), percent) != view.progress.end()) return true;
            }
            Sleep(5);
        }
        return false;
    };
    // Writing fills the first half of the bar and verifying the second. Half written is 50 / 2 =
    // 25, and half verified is 50 + 50 / 2 = 75, while the line's own text says 50.0% both times.
    EXPECT_TRUE(waitFor(25));
    // Set even when the wait above failed, because EXPECT lets the test go on. Otherwise the
    // worker would never end and the join below would never return.
    phase = 1;
    EXPECT_TRUE(waitFor(75));
    phase = 2;
    monitor.join();
    const auto& texts = view.lines[0].texts;
    auto has = [&](const std::string& prefix) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("Write Progress: 50.0% ("));
    EXPECT_TRUE(has("Write Verify Progress: 50.0% ("));
}

TEST_F(ProgressMonitorTest, FinalLineForms) {
    // A null progressPrefix stands for an action that shows a fixed text at work and no
    // percentage.
    struct Case {
        ActionType action;
        bool bootOnly;
        bool debug;
        const char* finalPrefix;
        const char* progressPrefix;
    } cases[] = {
        {ActionType::Zero, true, false, "Zero Completed.", "Zero Progress: "},
        {ActionType::Reformat, false, false, "Reformat Completed.", nullptr},
        {ActionType::Create, false, true, "Create Completed. Avg Throughput: ", "Create Progress: 25.0% ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ActionName(c.action));
        // A new view for each case hides the fixture's, so the histories and flags of one action
        // do not leak into the next.
        RecordingView view;
        currentAction = c.action;
        debugMode = c.debug;
        DriveRecord& d = Drive(0);
        // The worker ends once a pass has shown it at work.
        const std::string shown = c.progressPrefix ? c.progressPrefix : "Reformatting.";
        Start(d, [&c, &view, shown](DriveRecord& r) {
            r.startTime = CounterNow();
            r.status = c.action == ActionType::Reformat ? DriveStatus::Reformatting : DriveStatus::Working;
            r.driveBytes = 25 << 20;
            view.WaitUntil([&shown](const std::map<int, Line>& lines) {
                // The line is looked for first, since at() throws for a slot that has none.
                return lines.count(0) && HasTextStarting(lines.at(0), shown);
            });
            r.SetStatus(DriveStatus::Done, "");
        });
        ProgressMonitor(table, 1, c.bootOnly, view);
        const Line& line = view.lines[0];
        EXPECT_EQ(line.text.rfind(c.finalPrefix, 0), 0u) << line.text;
        // That leaves Reformat, whose final line must be the bare text without a throughput. The
        // same holds below for the boot-only Zero, which is otherwise the action that reports one.
        if (c.action != ActionType::Create && c.action != ActionType::Zero) {
            EXPECT_EQ(line.text, c.finalPrefix);
        }
        if (c.bootOnly) {
            EXPECT_EQ(line.text, c.finalPrefix);
        }
        // Reformat reports no percentage, so it is the one case that runs the bar as a marquee.
        EXPECT_EQ(view.marquee, c.action == ActionType::Reformat);
        bool sawProgress = false, sawReformatting = false;
        for (const auto& t : line.texts) {
            if (c.progressPrefix && t.rfind(c.progressPrefix, 0) == 0) sawProgress = true;
            if (t == "Reformatting.") sawReformatting = true;
            if (c.debug && t.rfind(c.progressPrefix, 0) == 0) {
                // In debug mode the progress text also carries the byte position: 25 << 20 is
                // 26214400, or 0x01900000 as eight hex digits.
                EXPECT_NE(t.find("), Current offset: 26214400 (0x01900000)"), std::string::npos) << t;
            }
        }
        EXPECT_EQ(sawProgress, c.progressPrefix != nullptr);
        EXPECT_EQ(sawReformatting, c.action == ActionType::Reformat);
        // The next case uses slot 0 again, and Drive sets only some of the fields, so the old
        // status and times must go first.
        table.records[0].Clear();
    }
}

TEST_F(ProgressMonitorTest, ZeroSizesNeverDivideByZero) {
    currentAction = ActionType::Zero;
    DriveRecord& d = Drive(0, 0);
    Start(d, [](DriveRecord& r) {
        r.startTime = CounterNow();  // no time elapsed either
        r.status = DriveStatus::Working;
        // About three intervals, so that passes meet the drive while both its size and its bytes
        // are 0.
        Sleep(60);
        r.SetStatus(DriveStatus::Done, "");
    });
    ProgressMonitor(table, 1, false, view);
    for (const auto& t : view.lines[0].texts) {
        EXPECT_EQ(t.find("nan"), std::string::npos) << t;
        EXPECT_EQ(t.find("inf"), std::string::npos) << t;
    }
    // The bar's percentage is computed from the same zero sizes and has to stay within its range.
    for (int p : view.progress) EXPECT_TRUE(p >= 0 && p <= 100) << p;
}

TEST_F(ProgressMonitorTest, AverageThroughputRunsFromStartToTheWorkersOwnEnd) {
    // Each drive starts and ends between two passes (a pass every 10 s)
    // beside a drive that runs on; its figure comes from its own times.
    SetMonitorInterval(10000);
    constexpr int64_t Second = counterFrequency;
    // The expected speeds follow from the record's own times: 64 MiB in half a second is 128.0,
    // and 100 MiB in the one second before verification is 100.0. Counting up to the end at three
    // seconds would give 33.3 instead.
    struct Case {
        const char* name;
        ActionType action;
        bool verifyAfter;
        uint64_t whole;  // diskSize, or imageSize for Write
        int64_t verifyAfterStart, endAfterStart;  // counter ticks; 0: not set
        const char* line;  // exact, or nullptr: timed to the moment the end was seen
    } cases[] = {
        {"own end time", ActionType::Zero, false, 64ull << 20, 0, Second / 2, "Zero Completed. Avg Throughput: 128.0 MB/sec."},
        {"verification start", ActionType::Write, true, 100ull << 20, Second, 3 * Second,
         "Write Completed. Avg Throughput: 100.0 MB/sec."},
        {"no end time", ActionType::Zero, false, 100ull << 20, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingView view;
        currentAction = c.action;
        DriveRecord& small = Drive(0, c.whole);
        // Both sizes are set because Write is measured by the image and Zero by the disk.
        small.imageSize = c.whole;
        small.verifyAfter = c.verifyAfter;
        DriveRecord& large = Drive(1, 4ull << 30);
        large.imageSize = 4ull << 30;
        std::atomic<bool> smallEnded{false};
        int64_t start = 0, ended = 0;  // the end is seen after `ended`
        Start(small, [&c, &smallEnded, &start, &ended](DriveRecord& r) {
            // The end times are offsets from this start, and one of them even lies ahead of the
            // clock, so only a figure taken from the record can match exactly.
            start = CounterNow() - Second;  // began a second ago
            r.startTime = start;
            r.status = DriveStatus::Working;
            if (c.verifyAfterStart) r.verifyStartTime = start + c.verifyAfterStart;
            if (c.endAfterStart) r.endTime = start + c.endAfterStart;
            // Read just before the status changes, so the monitor cannot have seen the end any
            // earlier. This gives the upper bound of the speed when no end time is set.
            ended = CounterNow();
            r.SetStatus(DriveStatus::Done, "");
            smallEnded = true;
        }, true);
        Start(large, [&smallEnded](DriveRecord& r) {
            r.startTime = CounterNow();
            r.status = DriveStatus::Working;
            while (!smallEnded.load()) Sleep(1);
            // Keeps the run going a little past the small drive's end, so that end can be handled
            // while another worker is still busy.
            Sleep(50);
            r.SetStatus(DriveStatus::Done, "");
        }, true);
        ProgressMonitor(table, 2, false, view);
        // The monitor has returned, so it saw the small drive's end before this moment; this gives
        // the lower bound of the speed.
        const int64_t over = CounterNow();

        const std::string& line = view.lines[0].text;
        if (c.line) {
            EXPECT_EQ(line, c.line);
        } else {
            // 100 MiB from the start to the moment the end was seen.
            ASSERT_EQ(line.rfind("Zero Completed. Avg Throughput: ", 0), 0u) << line;
            double speed = std::stod(line.substr(line.find(": ") + 2));
            EXPECT_GE(speed, Speed(c.whole, start, over) - 0.05) << line;
            EXPECT_LE(speed, Speed(c.whole, start, ended) + 0.05) << line;
        }
        table.records[0].Clear();
        table.records[1].Clear();
    }
}

TEST_F(ProgressMonitorTest, AnEndedWorkerWakesTheMonitorAndTheBannerFollowsAtOnce) {
    // With a pass every 20 s, only the workers' ends move the run along.
    SetMonitorInterval(20000);
    currentAction = ActionType::Zero;
    std::atomic<bool> firstEnded{false};
    Start(Drive(0), [&firstEnded](DriveRecord& r) {
        r.startTime = CounterNow();
        r.status = DriveStatus::Working;
        Sleep(30);
        r.endTime = CounterNow();
        r.SetStatus(DriveStatus::Done, "");
        // Releases the second worker's first wait. It is set inside the body, so shortly before
        // the first worker is marked finished and signals.
        firstEnded = true;
    }, true);
    Start(Drive(1), [this, &firstEnded](DriveRecord& r) {
        r.startTime = CounterNow();
        r.status = DriveStatus::Working;
        while (!firstEnded.load()) Sleep(1);
        // Ends once the monitor has made its first pass and has shown the
        // first drive's end.
        view.WaitUntil([](const std::map<int, Line>& lines) {
            return ImagesOf(lines, 1) >= 2 && lines.count(0) && lines.at(0).image == ImageDone;
        });
        r.endTime = CounterNow();
        r.SetStatus(DriveStatus::Done, "");
    }, true);
    auto begin = std::chrono::steady_clock::now();
    ProgressMonitor(table, 2, false, view);
    auto took = std::chrono::steady_clock::now() - begin;

    // Waiting out a single interval would take 20 s, so anything under 10 s shows that the signals
    // woke the monitor.
    EXPECT_LT(took, std::chrono::seconds(10)) << "the monitor waited out a pass";
    // The first drive's end did not make the other's lamp blink out of turn:
    // one pass (right after Running), then its final image.
    EXPECT_EQ(view.lines[1].images, (std::vector<int>{ImageLampDark, ImageLampLit, ImageDone}));
    // Both drives get their final image before the banner, the state goes back to Idle before the
    // controls are enabled, and the bar is finished last.
    EXPECT_EQ(view.events, (std::vector<std::string>{"final line", "final line", "banner", "enable when Idle", "bar"}));
    EXPECT_EQ(view.stateAtCompletion, RunState::Running);
    // One drive of two done and the other at 0 bytes make 50. It is also the last position sent,
    // so the second end did not move the bar again.
    EXPECT_EQ(view.progress.back(), 50) << "the bar moved when the first drive ended";
}

TEST_F(ProgressMonitorTest, OnlyChangesAreShown) {
    currentAction = ActionType::Write;
    DriveRecord& d = Drive(0);
    d.imageSize = 100 << 20;
    Start(d, [this](DriveRecord& r) {
        r.startTime = CounterNow();
        r.status = DriveStatus::Extending;  // the same text on every pass
        view.WaitUntil([](const std::map<int, Line>& lines) { return ImagesOf(lines, 0) >= 4; });  // three passes
        r.endTime = CounterNow();
        r.SetStatus(DriveStatus::Done, "");
    });
    ProgressMonitor(table, 1, false, view);

    const Line& line = view.lines[0];
    // The three are the empty text the line was added with, the one for extending and the final
    // one.
    ASSERT_EQ(line.texts.size(), 3u) << "the text is sent when it changes only";
    EXPECT_EQ(line.texts[1], "Extending partition.");
    EXPECT_EQ(line.texts[2].rfind("Write Completed. Avg Throughput: ", 0), 0u);
    // The lamp still blinks on every pass.
    ASSERT_GE(line.images.size(), 5u);
    // Leaves out the first image, which came with the line, and the last, which is the final one.
    // Odd passes are lit and even ones dark.
    for (size_t i = 1; i + 1 < line.images.size(); ++i)
        EXPECT_EQ(line.images[i], i % 2 ? ImageLampLit : ImageLampDark) << i;
    // The bar: 0 while the worker may still be waiting, then 100, each once.
    ASSERT_FALSE(view.progress.empty());
    EXPECT_EQ(view.progress.back(), 100);
    // The end iterator means that no two neighbouring positions are equal.
    EXPECT_EQ(std::adjacent_find(view.progress.begin(), view.progress.end()), view.progress.end())
        << "the bar is moved when its position changes";
}

}  // namespace
