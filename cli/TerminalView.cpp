#include "cli/TerminalView.h"

#include <chrono>
#include <vector>

#include "common/ActionTable.h"
#include "common/Text.h"
#include "run/ProgressMonitor.h"
#include "run/TimeLeft.h"

namespace tarnwick::cli {

namespace {
constexpr double MiB = 1048576.0;
constexpr auto LiveInterval = std::chrono::milliseconds(250);
}  // namespace

TerminalView::TerminalView(Printer& printer, const DriveTable& table, ActionType action, bool bootOnly,
                           int plainInterval)
    : printer_(printer), table_(table), action_(action), bootOnly_(bootOnly), plainInterval_(plainInterval) {}

TerminalView::~TerminalView() { StopTicker(); }

std::string TerminalView::Label(int slot) const {
    const DriveRecord& drive = table_.records[slot];
    return Format(ShortTextCapacity, "Disk %u (%s)", drive.diskNumber, Printable(drive.devicePath).c_str());
}

std::string TerminalView::LineText(int slot) const {
    const Line& line = lines_[slot];
    std::string text = Label(slot) + ": " + (line.text.empty() ? std::string("Waiting.") : line.text);
    if (!line.left.empty()) text += ", " + line.left;
    return text;
}

void TerminalView::StartProgressBar(bool) {
    start_ = CounterNow();
    ticker_ = std::thread([this] { Tick(); });
}

void TerminalView::AddStatusLine(int slot, const std::string& text, int image, int) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_[slot].shown = true;
    lines_[slot].text = text;
    lines_[slot].ended = image == ImageFailed;  // declined by the set-up
    dirty_ = true;
}

void TerminalView::SetStatusLine(int slot, const std::string* text, int image, int) {
    // Called by the monitor during its pass: the record is measured as it is.
    const double left = image == ImageLampLit || image == ImageLampDark ? DriveTimeLeft(table_.records[slot], action_) : -1;
    std::lock_guard<std::mutex> lock(mutex_);
    Line& line = lines_[slot];
    if (text) line.text = *text;
    if (image == ImageDone || image == ImageFailed) line.ended = true;
    line.left = line.ended ? std::string() : DriveTimeLeftText(left);
    dirty_ = true;
}

void TerminalView::SetProgress(int percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    percent_ = percent;
    dirty_ = true;
}

void TerminalView::Tick() {
    const auto interval = printer_.Live() ? LiveInterval : std::chrono::milliseconds(plainInterval_ * 1000);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (wake_.wait_for(lock, interval, [this] { return stop_; })) return;
        if (!dirty_ && printer_.Live()) continue;
        dirty_ = false;
        std::vector<std::string> block;
        if (printer_.Live()) block.push_back(Format(ShortTextCapacity, "%s: %d%%", ActionName(action_), percent_));
        for (int slot = 0; slot < MaxDrives; ++slot)
            if (lines_[slot].shown && (printer_.Live() || !lines_[slot].ended)) block.push_back(LineText(slot));
        lock.unlock();
        if (printer_.Live()) {
            printer_.ShowBlock(std::move(block));
        } else {
            std::string text;
            for (const auto& line : block) text += line + "\n";
            printer_.Out(text);
        }
        lock.lock();
    }
}

void TerminalView::StopTicker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

void TerminalView::ShowCompletion(bool failed) {
    StopTicker();
    failed_ = failed;
    const double seconds = static_cast<double>(CounterNow() - start_) / static_cast<double>(counterFrequency);
    uint64_t bytes = 0;
    unsigned done = 0;
    unsigned drives = 0;
    std::string text;
    for (int slot = 0; slot < MaxDrives; ++slot) {
        if (!lines_[slot].shown) continue;
        ++drives;
        lines_[slot].left.clear();
        text += LineText(slot) + "\n";
        const DriveRecord& drive = table_.records[slot];
        if (drive.status.load() == DriveStatus::Done) {
            ++done;
            bytes += action_ == ActionType::Write ? drive.imageSize.load() : drive.diskSize;
        }
    }
    text += failed ? "Imaging Failed!\n" : "Imaging Completed!\n";
    if (bootOnly_ || action_ == ActionType::Reformat) {
        text += Format(ShortTextCapacity, "Total: %u of %u drives done in %.1f s.\n", done, drives, seconds);
    } else {
        const double rate = seconds > 0 ? static_cast<double>(bytes) / MiB / seconds : 0.0;
        text += Format(ShortTextCapacity, "Total throughput: %.1f MB/sec (%.1f MB, %u of %u drives done in %.1f s).\n",
                       rate, static_cast<double>(bytes) / MiB, done, drives, seconds);
    }
    printer_.EndBlock();
    printer_.Out(text);
}

}  // namespace tarnwick::cli
