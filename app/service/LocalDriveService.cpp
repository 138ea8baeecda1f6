/*
 * Lists drives, starts and aborts runs and passes on udev events, all within this process, and
 * reports back through the DriveServiceEvents it was built with. Run sets up the jobs and then
 * starts a monitor thread, which draws through a RunEndView wrapped around the window's own view.
 * When the controls come back, that wrapper queues a List for the run's volumes. The monitor uses
 * both views, so they may be replaced or destroyed only after its thread is joined.
 */
#include "app/service/LocalDriveService.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <QMetaObject>
#include <QSocketNotifier>

#include "common/ProcessState.h"
#include "drives/Discovery.h"
#include "log/Log.h"
#include "platform/linux/DiskEnumeration.h"
#include "run/MonitorView.h"
#include "run/RunAbort.h"
#include "run/RunStart.h"

namespace tarnwick {

namespace {

// This process's discovery as a listing.
DriveListing DiscoveredListing(DriveTable& table) {
    DriveListing listing;
    listing.stillListed = [](const DriveRecord& record) { return StillListed(record); };
    // The names are gathered when this is called, not when the listing is made: a drive whose
    // record was cleared just before no longer counts as kept, so it can be found again as an
    // arrival.
    listing.arrivals = [&table] {
        std::vector<std::string> kept;
        for (const auto& record : table.records)
            if (record.InUse()) kept.push_back(platform::DiskNameOf(record.devicePath));
        return DiscoverArrivedDrives([&kept](const std::string& disk) {
            return std::find(kept.begin(), kept.end(), disk) != kept.end();
        });
    };
    listing.volumesNow = [](const DriveRecord& record, std::vector<PartitionRecord>& partitions,
                            PartitionStyle& style) { return ReadVolumesNow(record, partitions, style); };
    return listing;
}

// The window's view of a run, which at the run's end also shows the run's
// drives as they are now, once the controls are back.
class RunEndView : public MonitorView {
public:
    RunEndView(MonitorView& window, DriveService& service) : window_(window), service_(service) {}
    void StartProgressBar(bool marquee) override { window_.StartProgressBar(marquee); }
    void RemovePartitionLines(int slot) override { window_.RemovePartitionLines(slot); }
    void AddStatusLine(int slot, const std::string& text, int image, int itemKind) override {
        window_.AddStatusLine(slot, text, image, itemKind);
    }
    void SetStatusLine(int slot, const std::string* text, int image, int itemKind) override {
        window_.SetStatusLine(slot, text, image, itemKind);
    }
    void SetProgress(int percent) override { window_.SetProgress(percent); }
    void ShowCompletion(bool failed) override { window_.ShowCompletion(failed); }
    void EnableControls() override {
        window_.EnableControls();
        // Queued, so List runs later from the service's own event loop and not inside the
        // monitor's call. The service is the context object: Qt drops the call if the service is
        // destroyed first.
        QMetaObject::invokeMethod(&service_, [service = &service_] { service->List(ListFor::VolumesAfterRun); },
                                  Qt::QueuedConnection);
    }
    void FinishProgressBar(bool marquee, bool failed) override { window_.FinishProgressBar(marquee, failed); }

private:
    MonitorView& window_;
    DriveService& service_;
};

}  // namespace

LocalDriveService::LocalDriveService(DriveServiceEvents& events, QObject* parent)
    : DriveService(parent), events_(events) {
    // Fetched before Open, so that no other call comes between a failed Open and the reading of
    // errno.
    const char* source = platform::DriveEventSource();
    if (!driveEvents_.Open()) {
        LogWrite(LogDebug, "Drive changes are not watched (no %s event monitor: %s); refresh drives by hand.", source,
                 std::strerror(errno));
        return;
    }
    notifier_ = new QSocketNotifier(driveEvents_.Fd(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &LocalDriveService::ReadDriveEvents);
    LogWrite(LogDebug, "Watching drive changes (%s events).", source);
}

LocalDriveService::~LocalDriveService() {
    // Deleted by hand although it is a child: QObject would delete it only after driveEvents_,
    // whose descriptor it watches, is gone.
    delete notifier_;
    // Destroying a thread that is still joinable ends the process, and the monitor may still be
    // calling view_.
    if (monitor_.joinable()) monitor_.join();
}

void LocalDriveService::ReadDriveEvents() {
    // The socket does not block: read until it is empty.
    platform::DriveEvent event;
    while (driveEvents_.Next(event)) {
        const std::string& action = event.action;
        if (action != "add" && action != "remove" && action != "change") continue;
        if (!platform::DriveEventMatters(event.devPath, event.devType)) continue;
        LogWrite(LogDebug, "Drive event (%s): %s %s", platform::DriveEventSource(), action.c_str(),
                 event.devNode.c_str());
        events_.DrivesChanged(action + " " + event.devNode);
    }
}

// Nothing is discovered here. ShowListedDrives calls fill for Fill and KeepChecks, and uses the
// listing for the two purposes after a run.
void LocalDriveService::List(ListFor purpose) {
    DriveList list;
    list.fill = [] { DiscoverDrives(); };
    list.listing = DiscoveredListing(events_.Table());
    events_.Listed(purpose, list);
}

void LocalDriveService::Run(const JobOptions& options, unsigned drives) {
    DriveTable& table = events_.Table();
    auto showError = [this](const std::string& text) { events_.ShowError(text); };
    StartJobs(
        table, options, [this](const std::string& text) { return events_.AskAboutSmallDrive(text); }, showError);
    // Set even when the start fails. Until ShowDriveTable clears it, DriveHotplug asks for
    // ListFor::AfterRun instead of rebuilding the tree.
    refreshNeeded = true;

    if (runState.load() != RunState::StartFailed) {
        // The last run's monitor has ended before its view goes.
        if (monitor_.joinable()) monitor_.join();
        bridge_ = events_.RunView();
        // Refers to *bridge_, so it is renewed right after it and, being declared later, destroyed
        // before it.
        view_ = std::make_unique<RunEndView>(*bridge_, *this);
        if (StartMonitor(monitor_, table, drives, options.bootOnly, *view_, showError)) return;
    }
    // Reached when the jobs did not start or when the monitor did not. RunState must return to
    // Idle here, or DriveHotplug would go on taking the run for active.
    events_.ShowFailedBanner();
    runState = RunState::Idle;
    events_.ControlsBack();
}

void LocalDriveService::Abort() {
    if (const char* refusal = AbortRefusal(currentAction.load())) return LogText(LogNormal, refusal);
    BeginAbort(currentAction.load());
}

}  // namespace tarnwick
