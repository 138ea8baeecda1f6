/*
 * Turns the progress monitor's calls into events on the feed. A status line call measures its
 * drive and publishes at a phase change, a ticker thread repeats the last measured events in
 * between, and ShowCompletion stops the ticker before it publishes the end. The mutex guards the
 * lines and the stop flag between the two threads.
 */
#include "cli/JsonView.h"

#include <chrono>

namespace tarnwick::cli {

JsonView::JsonView(EventFeed& feed, Printer& printer, const DriveTable& table, ActionType action, int interval)
    : feed_(feed), printer_(printer), table_(table), action_(action), interval_(interval) {}

// ShowCompletion may never have run, and a std::thread destroyed while joinable ends the process;
// after it the thread is joined already and nothing is left to wait for.
JsonView::~JsonView() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

void JsonView::StartProgressBar(bool) {
    start_ = CounterNow();
    ticker_ = std::thread([this] { Tick(); });
}

void JsonView::AddStatusLine(int slot, const std::string& text, int image, int) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_[slot].shown = true;
    lines_[slot].text = text;
    Measure(slot, image);
}

void JsonView::SetStatusLine(int slot, const std::string* text, int image, int) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (text) lines_[slot].text = *text;
    Measure(slot, image);
}

// The caller holds mutex_. Once the last line has been measured the drive is left alone, so its
// closing event goes out once.
void JsonView::Measure(int slot, int image) {
    Line& line = lines_[slot];
    if (line.ended) return;
    const DriveRecord& drive = table_.records[slot];
    const DriveStatus status = drive.status.load();
    std::string phase = PhaseOf(status);
    if (image == ImageDone || image == ImageFailed) {
        // The drive's last line.
        line.ended = true;
        // The last line settles the outcome: a status that still says writing or verifying is told
        // as failed.
        if (status != DriveStatus::Done && status != DriveStatus::Aborted) phase = "failed";
    } else if (phase == "done" || phase == "failed" || phase == "aborted") {
        // Ended, its last line not shown yet: it stays as last measured.
        if (!line.last.is_null()) return;
        phase = "waiting";
    }
    const bool changed = line.last.is_null() || line.last.value("phase", "") != phase;
    line.last = DriveEvent(drive, action_, {phase, line.text, {}, {}});
    if (changed || line.ended) feed_.Publish(line.last);
}

// Every --interval seconds the working drives' events, as last measured.
void JsonView::Tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (wake_.wait_for(lock, std::chrono::seconds(interval_), [this] { return stop_; })) return;
        for (const Line& line : lines_)
            if (line.shown && !line.ended && !line.last.is_null()) feed_.Publish(line.last);
    }
}

void JsonView::ShowCompletion(bool failed) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
    failed_ = failed;
    // Whatever is neither Done nor Aborted by now counts as failed, so the three counts add up to
    // the drives shown.
    unsigned done = 0, failures = 0, aborted = 0;
    for (int slot = 0; slot < MaxDrives; ++slot) {
        if (!lines_[slot].shown) continue;
        const DriveStatus status = table_.records[slot].status.load();
        if (status == DriveStatus::Done) ++done;
        else if (status == DriveStatus::Aborted) ++aborted;
        else ++failures;
    }
    printer_.Err(failed ? "Imaging Failed!\n" : "Imaging Completed!\n");
    feed_.Publish(EndEvent(done, failures, aborted, start_));
}

}  // namespace tarnwick::cli
