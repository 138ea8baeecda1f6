// The window's side of the privileged helper, when the window runs as a
// user: the drive list comes from the helper's `drives`, a run goes to it
// as `run` (the image opened here, with the user's rights, and passed as a
// descriptor), and its messages become the same calls of the window's view
// that the progress monitor makes in one process, the same questions and
// the same log lines.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/service/AddressFetch.h"
#include "app/service/DialogQueue.h"
#include "app/service/DriveService.h"
#include "app/service/HelperLink.h"
#include "common/JobOptions.h"
#include "drives/DriveTable.h"

namespace tarnwick {

// The window's words when no drive can be reached without the helper.
inline constexpr const char* NeedsPermissionText =
    "Tarnwick needs an administrator's permission to reach the USB drives.";

class DriveHelper : public DriveService {
    Q_OBJECT
public:
    DriveHelper(DriveServiceEvents& events, std::vector<std::string> command, QObject* parent);
    ~DriveHelper() override;

    // Asks for the drives (the helper started first when it is not up).
    void List(ListFor purpose) override;
    // Sends the run the user confirmed (controls already off). The
    // descriptor of a write's image is opened here; when it cannot be, the
    // run fails as a set-up that cannot read its image fails.
    void Run(const JobOptions& options, unsigned drives) override;
    void Abort() override;
    // Between the run's message and the helper's first answer to it.
    bool RunPending() const override { return runPending_; }
    // The helper watches the drives and tells of their changes.
    bool WatchingChanges() const override { return true; }

private:
    void Up();
    void Message(const nlohmann::json& message);
    void Handle(const nlohmann::json& message);
    void Gone(const std::string& why, bool wasUp);
    void Drives(const nlohmann::json& drives);
    void EndRunHere(bool started, bool failed);
    void NoteStatus(int slot, int image, const std::string* text, const nlohmann::json& progress);
    void SendFetchedRun(nlohmann::json message, FetchedAddress fetched);
    void SendRun(const nlohmann::json& message, std::vector<int>& descriptors);
    void AddPublicKeys(nlohmann::json& message, std::vector<int>& descriptors);

    DriveServiceEvents& events_;
    std::unique_ptr<HelperLink> link_;
    std::deque<ListFor> lists_;  // the purposes of the lists sent
    bool wantsList_ = false;     // a list asked for before the helper was up
    ListFor firstList_ = ListFor::Fill;
    bool runPending_ = false;
    bool runSent_ = false;  // the pending run reached the helper
    std::unique_ptr<AddressFetch> fetch_;  // an address's fetch, as the user
    bool runActive_ = false;
    std::unique_ptr<MonitorView> bridge_;
    DialogQueue dialogs_;
};

}  // namespace tarnwick
