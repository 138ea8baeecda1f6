/*
 * Carries the progress monitor's calls over to the window's progress bar and drive tree. Each
 * method captures what it needs by value and hands a closure to Post, which runs it on the UI
 * thread. AddStatusLine puts a slot's tree item into the shared statusItems_ array; SetStatusLine
 * changes that item later and ShowCompletion counts the run's drives by it. The texts and ended
 * flags stay on the calling side, so a line is compared and composed before anything is posted.
 */
#include "app/run/MonitorBridge.h"

#include <QMetaObject>
#include <QProgressBar>
#include <QThread>
#include <QTreeWidgetItem>

#include "app/run/CompletionDialog.h"
#include "app/tree/DriveTree.h"
#include "app/tree/Icons.h"
#include "run/TimeLeft.h"

namespace tarnwick {

namespace {

// The helper's messages arrive on the UI thread itself: the call is made at
// once, in the order they came.
bool OnUiThread(RunPanel* window) { return QThread::currentThread() == window->Widget().thread(); }

}  // namespace

// A queued call returns before the closure has run, so closures must own their data and never hold
// references to the caller's locals. The widget is the call's context object: Qt drops calls still
// queued for it once it is destroyed.
template <typename Call>
void MonitorBridge::Post(Call call) {
    if (OnUiThread(window_)) return call();
    QMetaObject::invokeMethod(&window_->Widget(), std::move(call), Qt::QueuedConnection);
}

void MonitorBridge::StartProgressBar(bool marquee) {
    // ShowCompletion measures the run's time from here.
    start_ = std::chrono::steady_clock::now();
    Post([window = window_, marquee] {
        QProgressBar& bar = window->ProgressBar();
        if (marquee) {
            bar.setRange(0, 0);  // a busy bar without a position
        } else {
            bar.setRange(0, 100);
            bar.setValue(0);
        }
    });
}

void MonitorBridge::RemovePartitionLines(int slot) {
    Post([window = window_, slot] {
        // Deleting a tree item also takes it out of its parent. The record's pointer is cleared in
        // the same step, on the UI thread, so that nothing follows it to the deleted item.
        for (auto& partition : window->Table().records[slot].partitions) {
            delete TreeItemOf(partition);
            partition.treeItem = nullptr;
        }
    });
}

void MonitorBridge::AddStatusLine(int slot, const std::string& text, int image, int itemKind) {
    // Both texts start out equal, so the first SetStatusLine posts a text only if it differs from
    // this one.
    baseTexts_[slot] = shownTexts_[slot] = text;
    ended_[slot] = image == ImageFailed;  // declined by the set-up
    Post([window = window_, items = statusItems_, slot, text, image, itemKind] {
        QTreeWidgetItem* drive = TreeItemOf(window->Table().records[slot]);
        // Without a drive item no line is made and the slot's entry stays null, which
        // SetStatusLine and ShowCompletion both skip.
        if (!drive) return;
        auto* line = new QTreeWidgetItem;
        line->setIcon(0, TreeImageIcon(image));
        line->setData(0, Qt::UserRole, itemKind);
        line->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);  // no check box
        // Position 0 puts the status line above the drive's other children.
        drive->insertChild(0, line);
        drive->setExpanded(true);
        SetDriveTreeText(window->Tree(), *line, QString::fromStdString(text));
        (*items)[slot] = line;
    });
}

// A null text keeps the slot's last base text. The time left is added to a copy, so it is replaced
// at each call and does not pile up. Once a done or failed image has set ended_, a later lamp
// image no longer brings the time back.
std::string MonitorBridge::LineText(int slot, const std::string* text, int image) {
    if (text) baseTexts_[slot] = *text;
    if (image == ImageDone || image == ImageFailed) ended_[slot] = true;
    // Measured during the monitor's pass, as the record is now.
    double left = !ended_[slot] && (image == ImageLampLit || image == ImageLampDark)
                      ? DriveTimeLeft(window_->Table().records[slot], currentAction)
                      : -1;
    std::string shown = baseTexts_[slot];
    if (std::string leftText = DriveTimeLeftText(left); !leftText.empty()) shown += ", " + leftText;
    return shown;
}

void MonitorBridge::SetStatusLine(int slot, const std::string* text, int image, int itemKind) {
    std::string shown = LineText(slot, text, image);
    // Compared with the time left included: a null text still gives a new line when only the time
    // has changed. With the same text and both image and itemKind negative, nothing is posted.
    bool haveText = shown != shownTexts_[slot];
    shownTexts_[slot] = shown;
    if (!haveText && image < 0 && itemKind < 0) return;
    std::string copy = haveText ? shown : std::string();
    Post([window = window_, items = statusItems_, slot, haveText, copy, image, itemKind] {
        QTreeWidgetItem* line = (*items)[slot];
        if (!line) return;
        if (haveText) SetDriveTreeText(window->Tree(), *line, QString::fromStdString(copy));
        if (image >= 0) line->setIcon(0, TreeImageIcon(image));
        if (itemKind >= 0) line->setData(0, Qt::UserRole, itemKind);
    });
}

void MonitorBridge::SetProgress(int percent) {
    Post([window = window_, percent] { window->ProgressBar().setValue(percent); });
}

// The seconds are taken as the closure is built, before the banner opens, so the time the user
// takes to press OK is not counted. On the UI thread the call must be direct, since a blocking
// queued call to one's own thread would deadlock.
void MonitorBridge::ShowCompletion(bool failed) {
    // Waits: the run stays Running until the user has seen its outcome.
    QMetaObject::invokeMethod(
        &window_->Widget(),
        [window = window_, items = statusItems_, failed,
         seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()] {
            // The drives of this run are those with a status line.
            RunCount count;
            for (int slot = 0; slot < MaxDrives; ++slot) {
                if (!(*items)[slot]) continue;
                ++count.drives;
                // A drive in any other status counts in drives alone: three lines with two Done
                // and one Failed give drives 3, done 2, failed 1.
                DriveStatus status = window->Table().records[slot].status.load();
                if (status == DriveStatus::Done) ++count.done;
                if (status == DriveStatus::Failed) ++count.failed;
                if (status == DriveStatus::Aborted) ++count.aborted;
            }
            const CompletionBanner& banner = failed ? FailedBanner() : CompletedBanner();
            // Sent before the banner, which is modal and returns only when it is closed.
            window->NotifyRunEnd(banner.text, RunCountText(count), seconds);
            window->CompletionDialog(banner, RunCountText(count), seconds);
        },
        OnUiThread(window_) ? Qt::DirectConnection : Qt::BlockingQueuedConnection);
}

void MonitorBridge::EnableControls() {
    Post([window = window_] { window->EnableControls(true); });
}

// A busy bar gets its range back, which stops its motion, and returns to 0. An ordinary bar is
// filled on success, whatever percentage came last, and stays where it stopped on failure.
void MonitorBridge::FinishProgressBar(bool marquee, bool failed) {
    Post([window = window_, marquee, failed] {
        QProgressBar& bar = window->ProgressBar();
        if (marquee) {
            bar.setRange(0, 100);
            bar.setValue(0);
        } else if (!failed) {
            bar.setValue(100);
        }
    });
}

}  // namespace tarnwick
