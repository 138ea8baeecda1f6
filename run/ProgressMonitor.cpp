/*
 * Follows a run's worker threads from start to banner and turns their shared counters into status
 * lines and one overall percentage. ProgressMonitor first adds a line for each drive taking part,
 * then loops: a timed pass measures the running drives, while an ended worker is joined and its
 * outcome shown as soon as it is noticed. Workers report through atomic fields of their drive
 * record; the text they leave is read after the join. The view hears of line and percentage
 * changes through local copies of what was last shown. The function blocks its caller until the
 * banner is closed.
 */
#include "run/ProgressMonitor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include "common/ActionTable.h"
#include "common/ProcessState.h"
#include "common/Text.h"

namespace tarnwick {

namespace {

// Milliseconds between full passes. Read again after each full pass, so a change takes effect when
// the next one is scheduled.
std::atomic<int> passInterval{500};

constexpr float MiB = 1048576.0f;

// Bytes done, the total they are compared with, and the counter reading at which this phase began.
struct Measure {
    uint64_t bytes;
    uint64_t whole;
    int64_t start;
};

// What a running drive's progress is measured on.
Measure MeasureOf(const DriveRecord& drive, ActionType action, DriveStatus status) {
    // A write counts image bytes while working and drive bytes while verifying, both against the
    // image size. Other actions count drive bytes against the disk size, then image bytes against
    // the image size. Any status but Working is measured as verification.
    bool write = action == ActionType::Write;
    if (status == DriveStatus::Working) {
        if (write) return {drive.imageBytes.load(), drive.imageSize, drive.startTime.load()};
        return {drive.driveBytes.load(), drive.diskSize, drive.startTime.load()};
    }
    if (write) return {drive.driveBytes.load(), drive.imageSize, drive.verifyStartTime.load()};
    return {drive.imageBytes.load(), drive.imageSize, drive.verifyStartTime.load()};
}

// A whole of zero gives 0 instead of a division by zero, which covers an unknown size as well as a
// speed taken over no elapsed time.
float Ratio(float part, float whole) { return whole > 0.0f ? part / whole : 0.0f; }

float Seconds(int64_t from, int64_t to) {
    return static_cast<float>(to - from) / static_cast<float>(counterFrequency);
}

// The end of an ended drive's transfer for its average throughput: where
// its verification began (with verification), else the worker's own end
// time. A worker that left no usable time is timed to the moment its end
// was seen, which the wake-up on every worker's end keeps close to it.
int64_t TransferEnd(const DriveRecord& drive, int64_t seenEnded) {
    const int64_t start = drive.startTime.load();
    const int64_t verifyStart = drive.verifyStartTime.load();
    const int64_t end = drive.endTime.load();
    // A verification start not later than the transfer start is ignored, since it would give a
    // zero or negative duration.
    if (drive.verifyAfter && verifyStart > start) return verifyStart;
    if (end > start) return end;
    return seenEnded;
}

// The time left until a counter reading, rounded up to whole milliseconds.
std::chrono::milliseconds UntilTicks(int64_t when) {
    // A moment already past gives a wait of zero. With 1,000,000 ticks a second, 1500 ticks left
    // become (1500 + 999) / 1000 = 2 ms; rounding down would wake the loop before the pass is due
    // and leave it spinning on zero waits.
    const int64_t ticks = std::max<int64_t>(when - CounterNow(), 0);
    const int64_t perMs = counterFrequency / 1000;
    return std::chrono::milliseconds((ticks + perMs - 1) / perMs);
}

// What the monitor last told the view about one status line, so that it
// tells only changes.
struct LineShown {
    std::string text;
    int image = -1;
    int kind = -1;
};

}  // namespace

DriveProgress MeasureDriveProgress(const DriveRecord& drive, ActionType action, DriveStatus status, int64_t now) {
    Measure m = MeasureOf(drive, action, status);
    return {m.bytes, m.whole, Seconds(m.start, now)};
}

void SetMonitorInterval(int milliseconds) { passInterval = milliseconds; }

void ProgressMonitor(DriveTable& table, unsigned total, bool bootOnly, MonitorView& view) {
    const ActionType action = currentAction.load();
    const char* actionWord = ActionName(action);
    const bool reformat = action == ActionType::Reformat;
    unsigned remaining = total;
    bool failed = false;
    std::array<LineShown, MaxDrives> shown{};
    std::array<float, MaxDrives> share{};  // each running drive's part of the bar, as last measured
    int percentShown = -1;

    // The same test is used when adding lines, looking for ended workers and making passes, so a
    // slot without a line is never updated.
    auto takesPart = [](const DriveRecord& drive) { return drive.selected && drive.InUse(); };
    // Tells the view what differs from what the line shows.
    auto showLine = [&](int slot, const std::string* text, int image, int kind) {
        // A null text or a kind of -1 means no change. Values equal to the remembered ones are
        // turned into that same form, and the view is not called when nothing is left to tell.
        LineShown& line = shown[slot];
        const std::string* newText = text && *text != line.text ? text : nullptr;
        if (newText) line.text = *newText;
        if (image == line.image) image = -1;
        else line.image = image;
        if (kind == line.kind) kind = -1;
        else if (kind >= 0) line.kind = kind;
        if (newText || image >= 0 || kind >= 0) view.SetStatusLine(slot, newText, image, kind);
    };
    // A worker has ended that no pass has seen yet.
    auto endedUnseen = [&] {
        // A joined thread is no longer joinable, so a worker already dealt with cannot wake the
        // monitor again.
        for (const DriveRecord& drive : table.records)
            if (takesPart(drive) && drive.workerThread.joinable() && drive.workerFinished.load()) return true;
        return false;
    };

    view.StartProgressBar(reformat);
    for (int slot = 0; slot < MaxDrives; ++slot) {
        DriveRecord& drive = table.records[slot];
        if (!takesPart(drive)) continue;
        if (IsFailure(drive.status.load())) {
            // Declined or not started by the set-up: no worker will report.
            shown[slot] = {drive.statusText, ImageFailed, ItemStatusFailed};
        } else {
            if (action != ActionType::Create) view.RemovePartitionLines(slot);
            shown[slot] = {"", ImageLampDark, ItemStatus};
        }
        view.AddStatusLine(slot, shown[slot].text, shown[slot].image, shown[slot].kind);
    }
    runState = RunState::Running;

    // A pass over the running drives every interval (their lines blink on
    // that rhythm); in between the monitor wakes only for ended workers, and
    // after the last one it goes straight to the banner.
    int64_t nextPass = CounterNow();
    for (;;) {
        // Decided once per round, so that all running drives are measured, and blink, in the same
        // rounds. The first round is always a full one.
        const bool fullPass = CounterNow() >= nextPass;
        bool allEnded = true;
        {
            for (int slot = 0; slot < MaxDrives; ++slot) {
                DriveRecord& drive = table.records[slot];
                // Skips drives whose worker was never started and those already joined in an
                // earlier round.
                if (!takesPart(drive) || !drive.workerThread.joinable()) continue;

                if (!drive.workerFinished.load()) {
                    allEnded = false;
                    if (!fullPass) continue;
                    // Read once, so that the figures, the wording and the share of the bar agree
                    // even if the worker changes phase meanwhile.
                    DriveStatus status = drive.status.load();
                    std::string line;
                    bool haveLine = true;
                    if (status == DriveStatus::Working || status == DriveStatus::Verifying) {
                        int64_t now = CounterNow();
                        DriveProgress m = MeasureDriveProgress(drive, action, status, now);
                        float fraction = Ratio(static_cast<float>(m.bytes), static_cast<float>(m.whole));
                        float seconds = m.seconds;
                        float speed = Ratio(static_cast<float>(m.bytes) / MiB, seconds);
                        const char* suffix =
                            (drive.verifyAfter && status == DriveStatus::Verifying) ? " Verify" : "";
                        if (debugMode)
                            line = Format(MessageCapacity, "%s%s Progress: %.1f%% (%.1f MB/sec), Current offset: %llu (0x%08x)",
                                          actionWord, suffix, fraction * 100.0, static_cast<double>(speed),
                                          static_cast<unsigned long long>(m.bytes), static_cast<unsigned>(m.bytes));
                        else
                            line = Format(MessageCapacity, "%s%s Progress: %.1f%% (%.1f MB/sec)", actionWord, suffix,
                                          fraction * 100.0, static_cast<double>(speed));
                        if (status == DriveStatus::Working && drive.sourceNote)
                            if (const std::string note = drive.sourceNote(); !note.empty()) line += ", " + note;
                        // With verification, transfer and check fill half of the drive's share
                        // each: 40% of the transfer gives 0.2, 40% of the check gives 0.7.
                        if (drive.verifyAfter)
                            share[slot] = status == DriveStatus::Verifying ? 0.5f + fraction / 2.0f : fraction / 2.0f;
                        else
                            share[slot] = fraction;
                    } else if (status == DriveStatus::Extending) {
                        line = "Extending partition.";
                        share[slot] = 1.0f;
                    } else if (status == DriveStatus::Reformatting) {
                        line = "Reformatting.";
                        share[slot] = 0.0f;
                    } else {
                        haveLine = false;  // waiting, or just finished: keep the text
                        share[slot] = 0.0f;
                    }
                    // Toggles from the image last shown. Lines start dark, so the first full pass
                    // lights them.
                    int lamp = shown[slot].image != ImageLampDark ? ImageLampDark : ImageLampLit;
                    showLine(slot, haveLine ? &line : nullptr, lamp, -1);
                    continue;
                }

                // Taken before the join, so that waiting for the thread to exit does not lengthen
                // the measured transfer.
                const int64_t seenEnded = CounterNow();
                drive.workerThread.join();
                // From here the drive counts as a whole one through remaining; a share left over
                // would count it twice.
                share[slot] = 0.0f;
                std::string line;
                // Status and text are read after the join, when the worker can no longer change
                // them.
                if (IsFailure(drive.status.load())) {
                    failed = true;
                    line = drive.statusText;
                    showLine(slot, &line, ImageFailed, ItemStatusFailed);
                } else {
                    if (bootOnly || reformat) {
                        line = Format(MessageCapacity, "%s Completed.", actionWord);
                    } else {
                        // The average covers the transfer alone: the image size for a write, the
                        // disk size otherwise, over the time up to TransferEnd.
                        uint64_t whole = action == ActionType::Write ? drive.imageSize.load() : drive.diskSize;
                        float seconds = Seconds(drive.startTime.load(), TransferEnd(drive, seenEnded));
                        float speed = Ratio(static_cast<float>(whole) / MiB, seconds);
                        line = Format(MessageCapacity, "%s Completed. Avg Throughput: %.1f MB/sec.", actionWord,
                                      static_cast<double>(speed));
                    }
                    showLine(slot, &line, ImageDone, -1);
                }
                --remaining;
            }
        }
        // Ended drives count as 1 and running ones by their share: of four drives, one ended and
        // three at 0.5, 0.25 and 0.25 give 2 / 4, or 50%. Once none remain, the bar's last
        // position is left to FinishProgressBar.
        if (remaining != 0 && total != 0) {
            float done = static_cast<float>(total - remaining);
            for (float part : share) done += part;
            int percent = static_cast<int>(done / static_cast<float>(total) * 100.0f);
            if (percent != percentShown) view.SetProgress(percent);
            percentShown = percent;
        }
        if (allEnded) break;
        // Counted from the end of this pass, so a slow pass is not followed at once by another. At
        // 10,000,000 ticks a second, 500 ms are 500 * 10,000 = 5,000,000 ticks.
        if (fullPass) nextPass = CounterNow() + static_cast<int64_t>(passInterval.load()) * (counterFrequency / 1000);
        // The condition also catches a worker that ended after its slot was visited in this round.
        // Waking for it early leads to a round that joins it without measuring the others.
        WaitForRunEvent(UntilTicks(nextPass), endedUnseen);
    }

    // Returns once the user has closed the banner, so the run state stays Running until then; it
    // goes back to Idle before the controls are enabled again.
    view.ShowCompletion(failed);
    runState = RunState::Idle;
    view.EnableControls();
    view.FinishProgressBar(reformat, failed);
}

}  // namespace tarnwick
