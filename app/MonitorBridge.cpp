/*
 * Carries a run's progress from the monitor thread to the widgets, which may be touched only on
 * the window's own thread. Each call packs its arguments into a lambda and queues it there, so
 * calls take effect in the order they were made. ShowCompletion alone waits for its lambda to
 * finish. The status line of each slot is remembered in statusItems_, which AddStatusLine fills
 * and SetStatusLine reads, both on the window's thread.
 */
#include "app/MonitorBridge.h"

#include <QMetaObject>
#include <QTreeWidgetItem>

#include "app/DriveTree.h"
#include "app/Icons.h"

namespace tarnwick {

// The caller has moved on by the time the lambda runs, so lambdas must capture by value. They take
// window_ and statusItems_ rather than this, and so don't touch the bridge itself.
template <typename Call>
void MonitorBridge::Post(Call call) {
    QMetaObject::invokeMethod(window_, std::move(call), Qt::QueuedConnection);
}

void MonitorBridge::StartProgressBar(bool marquee) {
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
        for (auto& partition : window->Table().records[slot].partitions) {
            delete TreeItemOf(partition);
            // Deleting an item also takes it out of the tree. The pointer is cleared so that
            // nothing later follows it to freed memory.
            partition.treeItem = nullptr;
        }
    });
}

void MonitorBridge::AddStatusLine(int slot, const std::string& text, int image, int itemKind) {
    Post([window = window_, items = statusItems_, slot, text, image, itemKind] {
        QTreeWidgetItem* drive = TreeItemOf(window->Table().records[slot]);
        if (!drive) return;
        auto* line = new QTreeWidgetItem;
        line->setIcon(0, TreeImageIcon(image));
        line->setData(0, Qt::UserRole, itemKind);
        line->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);  // no check box
        // Position 0 puts the line above the drive's partition lines.
        drive->insertChild(0, line);
        drive->setExpanded(true);
        SetDriveTreeText(window->Tree(), *line, QString::fromStdString(text));
        (*items)[slot] = line;
    });
}

// A null text, a negative image or a negative itemKind leaves that part as it is: (2, nullptr, -1,
// 5) changes only the kind of slot 2's line.
void MonitorBridge::SetStatusLine(int slot, const std::string* text, int image, int itemKind) {
    bool haveText = text != nullptr;
    std::string copy = haveText ? *text : std::string();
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

// Must not be called on the window's thread, which would then wait for itself forever.
void MonitorBridge::ShowCompletion(bool failed) {
    // Waits: the run stays Running until the user has seen its outcome.
    QMetaObject::invokeMethod(
        window_, [window = window_, failed] { window->CompletionDialog(failed ? FailedBanner() : CompletedBanner()); },
        Qt::BlockingQueuedConnection);
}

void MonitorBridge::EnableControls() {
    Post([window = window_] { window->EnableControls(true); });
}

void MonitorBridge::FinishProgressBar(bool marquee, bool failed) {
    Post([window = window_, marquee, failed] {
        QProgressBar& bar = window->ProgressBar();
        if (marquee) {
            bar.setRange(0, 100);
            bar.setValue(0);
        } else if (!failed) {
            // After a failure the bar stays where the run stopped.
            bar.setValue(100);
        }
    });
}

}  // namespace tarnwick
