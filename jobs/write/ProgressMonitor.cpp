/*
 * Turns the counters that worker threads keep in their drive records into status lines and one
 * percentage for the whole run. The monitor polls the records, joins each worker that has finished
 * and writes that drive's final line. Each pass adds the drives already ended to the fractions of
 * those still running. The run state becomes Running before the first pass and Idle after the last
 * one, and the controls are enabled only then.
 */
#include "jobs/write/ProgressMonitor.h"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/ActionTable.h"
#include "common/ProcessState.h"
#include "common/Text.h"

namespace tarnwick {

namespace {

// Atomic and read anew at every pass, so a change made from another thread during a run counts
// from the next sleep on.
std::atomic<int> passInterval{500};

constexpr float MiB = 1048576.0f;

// Bytes done so far, the bytes that make 100%, and the counter reading at which this phase began.
struct Measure {
    uint64_t bytes;
    uint64_t whole;
    int64_t start;
};

// What a running drive's progress is measured on.
Measure MeasureOf(const DriveRecord& drive, ActionType action, DriveStatus status) {
    // A write counts image bytes while copying and drive bytes while verifying, both against the
    // image size. The other actions do the reverse: drive bytes against the disk size first, then
    // image bytes against the image size.
    bool write = action == ActionType::Write;
    if (status == DriveStatus::Working) {
        if (write) return {drive.imageBytes.load(), drive.imageSize, drive.startTime.load()};
        return {drive.driveBytes.load(), drive.diskSize, drive.startTime.load()};
    }
    if (write) return {drive.driveBytes.load(), drive.imageSize, drive.verifyStartTime.load()};
    return {drive.imageBytes.load(), drive.imageSize, drive.verifyStartTime.load()};
}

// A whole of zero gives 0 instead of a division by zero, as with a size not yet known or a phase
// that began at this very reading.
float Ratio(float part, float whole) { return whole > 0.0f ? part / whole : 0.0f; }

float Seconds(int64_t from, int64_t to) {
    return static_cast<float>(to - from) / static_cast<float>(counterFrequency);
}

}  // namespace

void SetMonitorInterval(int milliseconds) { passInterval = milliseconds; }

void ProgressMonitor(DriveTable& table, unsigned total, bool bootOnly, MonitorView& view) {
    const ActionType action = currentAction.load();
    const char* actionWord = ActionName(action);
    const bool reformat = action == ActionType::Reformat;
    unsigned remaining = total;
    bool failed = false;
    int64_t lastReading = 0;
    // The lamp last shown for each slot, kept so that the next pass can switch it; -1 once the
    // drive has its final line.
    std::array<int, MaxDrives> lineImage{};

    auto takesPart = [](const DriveRecord& drive) { return drive.selected && drive.InUse(); };

    view.StartProgressBar(reformat);
    for (int slot = 0; slot < MaxDrives; ++slot) {
        DriveRecord& drive = table.records[slot];
        if (!takesPart(drive)) continue;
        if (IsFailure(drive.status.load())) {
            // Declined or not started by the set-up: no worker will report.
            view.AddStatusLine(slot, drive.statusText, ImageFailed, ItemStatusFailed);
            lineImage[slot] = ImageFailed;
        } else {
            if (action != ActionType::Create) view.RemovePartitionLines(slot);
            view.AddStatusLine(slot, "", ImageLampDark, ItemStatus);
            lineImage[slot] = ImageLampDark;
        }
    }
    runState = RunState::Running;

    for (;;) {
        // Starts at zero in each pass and takes only running drives; ended ones are counted
        // through `remaining`.
        float sum = 0.0f;
        bool allEnded = true;
        {
            // Held for the whole scan, the joins included, but not for the sleep. A worker must
            // therefore not need this mutex once it has set workerFinished, or the join would
            // never return.
            std::lock_guard<std::mutex> lock(monitorMutex);
            for (int slot = 0; slot < MaxDrives; ++slot) {
                DriveRecord& drive = table.records[slot];
                // A joined thread is no longer joinable, so a drive's end is counted once. Drives
                // that never got a worker are passed over as well.
                if (!takesPart(drive) || !drive.workerThread.joinable()) continue;

                if (!drive.workerFinished.load()) {
                    allEnded = false;
                    DriveStatus status = drive.status.load();
                    std::string line;
                    bool haveLine = true;
                    if (status == DriveStatus::Working || status == DriveStatus::Verifying) {
                        int64_t now = CounterNow();
                        lastReading = now;
                        Measure m = MeasureOf(drive, action, status);
                        float fraction = Ratio(static_cast<float>(m.bytes), static_cast<float>(m.whole));
                        float seconds = Seconds(m.start, now);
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
                        // With verification on, each phase is half of the drive's share: a copy
                        // half done adds 0.25, a verification half done 0.75.
                        if (drive.verifyAfter)
                            sum += status == DriveStatus::Verifying ? 0.5f + fraction / 2.0f : fraction / 2.0f;
                        else
                            sum += fraction;
                    } else if (status == DriveStatus::Extending) {
                        line = "Extending partition.";
                        sum += 1.0f;
                    } else if (status == DriveStatus::Reformatting) {
                        line = "Reformatting.";
                    } else {
                        haveLine = false;  // waiting, or just finished: keep the text
                    }
                    // Switches between dark and lit at every pass, even when the text stays as it
                    // is, to show that the drive is still at work.
                    lineImage[slot] = lineImage[slot] != ImageLampDark ? ImageLampDark : ImageLampLit;
                    view.SetStatusLine(slot, haveLine ? &line : nullptr, lineImage[slot], -1);
                    continue;
                }

                // Joined before the status and text are read, so everything the worker wrote to
                // them is complete.
                drive.workerThread.join();
                std::string line;
                if (IsFailure(drive.status.load())) {
                    failed = true;
                    line = drive.statusText;
                    view.SetStatusLine(slot, &line, ImageFailed, ItemStatusFailed);
                } else {
                    if (bootOnly || reformat) {
                        line = Format(MessageCapacity, "%s Completed.", actionWord);
                    } else {
                        uint64_t whole = action == ActionType::Write ? drive.imageSize : drive.diskSize;
                        // Still zero when no pass has caught a drive copying or verifying; the
                        // present time then serves as the end.
                        if (lastReading == 0) lastReading = CounterNow();
                        // The average covers the copy alone: with verification on, it ends where
                        // the verification began. 1000 MiB copied in 20 seconds gives 50.0 MB/sec.
                        int64_t end = drive.verifyAfter ? drive.verifyStartTime.load() : lastReading;
                        float seconds = Seconds(drive.startTime.load(), end);
                        float speed = Ratio(static_cast<float>(whole) / MiB, seconds);
                        line = Format(MessageCapacity, "%s Completed. Avg Throughput: %.1f MB/sec.", actionWord,
                                      static_cast<double>(speed));
                    }
                    view.SetStatusLine(slot, &line, ImageDone, -1);
                }
                lineImage[slot] = -1;
                --remaining;
            }
        }
        // Once no drive remains, the bar is left to FinishProgressBar. With 4 drives, one ended
        // and a sum of 0.75, the bar gets 1.75 / 4, cut to 43.
        if (remaining != 0 && total != 0) {
            float done = static_cast<float>(total - remaining) + sum;
            view.SetProgress(static_cast<int>(done / static_cast<float>(total) * 100.0f));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(passInterval.load()));
        // Tested after the sleep, so one more interval passes between the last worker's final line
        // and the banner.
        if (allEnded) break;
    }

    // Idle is set before the controls are enabled, so a run started from them does not find this
    // one still marked as running.
    view.ShowCompletion(failed);
    runState = RunState::Idle;
    view.EnableControls();
    view.FinishProgressBar(reformat, failed);
}

}  // namespace tarnwick
