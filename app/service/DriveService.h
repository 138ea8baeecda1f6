// The window's one way to the drives: it asks for the list, sends a
// confirmed run, aborts it, and hears back through DriveServiceEvents. Two
// kinds stand behind it: this process doing the work itself (the window
// started as root) and the privileged helper (the window as a user); the
// window is made with one and never asks which.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "common/JobOptions.h"
#include "drives/DriveTable.h"

namespace tarnwick {

class MonitorView;

// What a list is for, once it has come.
enum class ListFor { Fill, KeepChecks, AfterRun, VolumesAfterRun };

// Where the drives are now: this process's discovery, or the helper's list.
struct DriveListing {
    // Whether the record's disk is still the one listed.
    std::function<bool(const DriveRecord& record)> stillListed;
    // Puts the arrived disks into the free slots of the table; their slots.
    std::function<std::vector<size_t>()> arrivals;
    // A kept drive's partitions and style as they are now; false when unknown.
    std::function<bool(const DriveRecord& record, std::vector<PartitionRecord>& partitions, PartitionStyle& style)>
        volumesNow;
};

// What a list brought: valid only during the call that hands it over.
struct DriveList {
    // Fills the table afresh (every record's tree lines already forgotten).
    std::function<void()> fill;
    DriveListing listing;
};

// What the service tells the window, always on the UI thread.
class DriveServiceEvents {
public:
    virtual ~DriveServiceEvents() = default;
    // The table the drives are listed in and a run's records are kept in.
    virtual DriveTable& Table() = 0;
    virtual void Listed(ListFor purpose, const DriveList& list) = 0;
    // Drives were plugged or pulled (`change` is for the log line).
    virtual void DrivesChanged(const std::string& change) = 0;
    // The window's view of the run about to start.
    virtual std::unique_ptr<MonitorView> RunView() = 0;
    // A run that never began: the failed banner (waited for), then the controls.
    virtual void ShowFailedBanner() = 0;
    virtual void ControlsBack() = 0;
    // The boxes of a run, their texts shown as they stand.
    virtual bool AskAboutSmallDrive(const std::string& text) = 0;
    virtual void ShowError(const std::string& text) = 0;
    virtual void Notice(const std::string& text) = 0;
};

class DriveService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Asks for the drives; `Listed` follows (at once, or when they come).
    virtual void List(ListFor purpose) = 0;
    // The run the user confirmed on `drives` selected drives, controls
    // already off. Its questions, views and end come as events.
    virtual void Run(const JobOptions& options, unsigned drives) = 0;
    // The user's abort, asked for already: no question here.
    virtual void Abort() = 0;
    // A run asked for and not yet begun (being set up elsewhere).
    virtual bool RunPending() const = 0;
    // Whether drives plugged and pulled are heard of.
    virtual bool WatchingChanges() const = 0;
};

// Where the drives are reached: here, or through the helper started with
// `helperCommand` (HelperCommand; empty: the helper was not found).
struct DriveAccess {
    bool throughHelper = false;
    std::vector<std::string> helperCommand;
};
std::unique_ptr<DriveService> MakeDriveService(const DriveAccess& access, DriveServiceEvents& events,
                                               QObject* parent);

}  // namespace tarnwick
