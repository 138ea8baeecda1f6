// The window's side of the privileged helper, when the window runs as a
// user: the drive list comes from the helper's `drives`, a run goes to it
// as `run` (the image opened here, with the user's rights, and passed as a
// descriptor), and its messages become the same widget updates the progress
// monitor makes in one process (MonitorBridge), the same questions and the
// same log lines. One instance, made by the main window; `driveHelper` is
// nullptr while the window does the drive work itself (started as root).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include <nlohmann/json.hpp>

#include "app/AddressFetch.h"
#include "app/HelperLink.h"
#include "common/JobOptions.h"
#include "drives/DriveTable.h"

namespace tarnwick {

class MainWindow;
class MonitorBridge;

// Refills `table` from a `drives` message: every listed drive in the slot
// the helper gave it, with its identity and partitions. Entries that are
// not drives are skipped. Every record's tree lines must be forgotten first.
void TakeListedDrives(const nlohmann::json& drives, DriveTable& table);
// Whether `entry` of a `drives` message is the disk of `record`: same
// node, device number, disk sequence, size and serial.
bool SameListedDrive(const nlohmann::json& entry, const DriveRecord& record);
// The record an entry of a `drives` message describes (its partitions).
void ReadListedDrive(const nlohmann::json& entry, DriveRecord& record);

// The window's words when no drive can be reached without the helper.
inline constexpr const char* NeedsPermissionText =
    "Tarnwick needs an administrator's permission to reach the USB drives.";

class DriveHelper : public QObject {
    Q_OBJECT
public:
    // What a list is for, once the helper's `drives` come back.
    enum class ListFor { Fill, KeepChecks, AfterRun, VolumesAfterRun };

    DriveHelper(MainWindow& window, std::vector<std::string> command);
    ~DriveHelper() override;

    // Asks for the drives (the helper started first when it is not up).
    void List(ListFor purpose);
    // Sends the run the user confirmed (controls already off). The
    // descriptor of a write's image is opened here; when it cannot be, the
    // run fails as a set-up that cannot read its image fails.
    void Run(const JobOptions& options);
    void Abort();
    // Between the run's message and the helper's first answer to it.
    bool RunPending() const { return runPending_; }
    HelperLink& Link() { return *link_; }

private:
    void Up();
    void Message(const nlohmann::json& message);
    void Handle(const nlohmann::json& message);
    void Gone(const std::string& why, bool wasUp);
    void Drives(const nlohmann::json& drives);
    // Runs `call` now, or after the dialog this class has open.
    void WhenFree(std::function<void()> call);
    void Modal(const std::function<void()>& dialog);
    void EndRunHere(bool started, bool failed);
    void NoteStatus(int slot, int image, const std::string* text, const nlohmann::json& progress);
    void SendFetchedRun(nlohmann::json message, FetchedAddress fetched);
    void SendRun(const nlohmann::json& message, std::vector<int>& descriptors);
    void AddPublicKeys(nlohmann::json& message, std::vector<int>& descriptors);

    MainWindow& window_;
    std::unique_ptr<HelperLink> link_;
    std::deque<ListFor> lists_;  // the purposes of the lists sent
    bool wantsList_ = false;     // a list asked for before the helper was up
    ListFor firstList_ = ListFor::Fill;
    bool runPending_ = false;
    bool runSent_ = false;  // the pending run reached the helper
    std::unique_ptr<AddressFetch> fetch_;  // an address's fetch, as the user
    bool runActive_ = false;
    std::unique_ptr<MonitorBridge> bridge_;
    bool busy_ = false;  // a dialog of a message is open
    std::deque<std::function<void()>> waiting_;
};

// The helper's side of the window while the window runs as a user.
extern DriveHelper* driveHelper;

}  // namespace tarnwick
