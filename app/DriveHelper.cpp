/*
 * Drives the privileged helper from the window's side: it sends requests over a HelperLink and
 * applies the JSON messages that come back to the drive table, the tree and the MonitorBridge. Log
 * lines are handled at once, while other messages pass through WhenFree, which holds them back
 * while a dialog is open. A run goes from Run, by way of SendFetchedRun when the image is an
 * address, to SendRun, and finishes in EndRunHere. On the way runPending_ covers the time before
 * the bar starts, runSent_ tells whether the helper has the run, and runActive_ covers the time
 * after.
 */
#include "app/DriveHelper.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>

#include <QTreeWidgetItem>

#include "app/AddressFetch.h"
#include "app/CompletionDialog.h"
#include "app/DriveTree.h"
#include "app/Hotplug.h"
#include "app/MainWindow.h"
#include "app/MonitorBridge.h"
#include "app/RunControl.h"
#include "common/ActionTable.h"
#include "common/ProcessState.h"
#include "common/Text.h"
#include "helper/protocol/Messages.h"
#include "image/BlockMap.h"
#include "image/BlockMapSignature.h"
#include "image/ImageSource.h"
#include "log/Log.h"
#include "run/MonitorView.h"
#include "run/RunChecks.h"

namespace tarnwick {

// Set by the constructor and null again once that object is destroyed, so users have to test it
// first.
DriveHelper* driveHelper = nullptr;

using json = nlohmann::json;

namespace {

// A name other than "gpt" or "raw", an empty one included, counts as MBR.
PartitionStyle StyleNamed(const std::string& name) {
    if (name == "gpt") return PartitionStyle::Gpt;
    if (name == "raw") return PartitionStyle::Raw;
    return PartitionStyle::Mbr;
}

// Reads one field without throwing: an object that is not one, a missing key or a value of the
// wrong kind gives `otherwise`. A size sent as the string "512" is therefore not converted but
// replaced by the default. Numbers are converted without a range check, so a slot still has to
// pass ValidSlot.
template <typename T>
T Field(const json& object, const char* key, T otherwise) {
    if (!object.is_object() || !object.contains(key)) return otherwise;
    const json& value = object.at(key);
    if constexpr (std::is_same_v<T, std::string>) {
        return value.is_string() ? value.get<std::string>() : otherwise;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value.is_boolean() ? value.get<bool>() : otherwise;
    } else {
        return value.is_number() ? value.get<T>() : otherwise;
    }
}

bool ValidSlot(int slot) { return slot >= 0 && slot < MaxDrives; }

// A log line without the "12.34s - " its own log put before it.
std::string WithoutTimePrefix(const std::string& line) {
    // For "12.34s - Done" the first scan stops at the dot, index 2, the second at the "s", index
    // 5, and what follows index 9, "Done", is returned. A line that departs from this pattern
    // anywhere comes back whole, so text that merely begins with a number loses nothing.
    size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at == 0 || at >= line.size() || line[at] != '.') return line;
    const size_t dot = at++;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    // At least one digit must follow the dot: "12.s - x" is left alone.
    if (at == dot + 1 || line.compare(at, 4, "s - ") != 0) return line;
    return line.substr(at + 4);
}

}  // namespace

// Overwrites what the list tells about a drive and leaves the record's other fields, such as its
// selection and status, as they were. Missing values fall back to defaults, for instance 512 bytes
// per sector, so an incomplete entry still gives a usable record.
void ReadListedDrive(const json& entry, DriveRecord& record) {
    record.devicePath = Field<std::string>(entry, "path", "");
    record.displayName = Field<std::string>(entry, "name", "");
    record.serialNumber = Field<std::string>(entry, "serial", "");
    record.usbPort = Field<std::string>(entry, "usbPort", "");
    record.diskSize = Field<uint64_t>(entry, "size", 0);
    record.diskNumber = Field<uint32_t>(entry, "diskNumber", 0);
    record.bytesPerSector = Field<uint32_t>(entry, "bytesPerSector", 512);
    record.diskDevice = static_cast<dev_t>(Field<uint64_t>(entry, "device", 0));
    record.diskSequence = Field<uint64_t>(entry, "diskSequence", 0);
    record.partitionStyle = StyleNamed(Field<std::string>(entry, "style", "mbr"));
    // Emptied before the early return below, so partitions from an earlier list do not survive an
    // entry that has none.
    record.partitions.clear();
    const json partitions = entry.is_object() ? entry.value("partitions", json::array()) : json::array();
    if (!partitions.is_array()) return;
    for (const json& p : partitions) {
        PartitionRecord partition;
        PartitionInfo& info = partition.partitionInfo;
        info.partitionNumber = Field<uint32_t>(p, "number", 0);
        info.startingOffset = Field<int64_t>(p, "start", 0);
        info.partitionLength = Field<int64_t>(p, "length", 0);
        info.partitionStyle = StyleNamed(Field<std::string>(p, "style", "mbr"));
        info.partitionType = Field<uint8_t>(p, "type", 0);
        info.bootIndicator = Field<bool>(p, "boot", false);
        info.gptType = Field<std::string>(p, "gptType", "");
        info.gptName = Field<std::string>(p, "gptName", "");
        partition.volumePath = Field<std::string>(p, "volumePath", "");
        partition.mountPoint = Field<std::string>(p, "mountPoint", "");
        partition.volumeLabel = Field<std::string>(p, "label", "");
        partition.fileSystem = Field<std::string>(p, "fileSystem", "");
        const json stacked = p.is_object() ? p.value("stacked", json::array()) : json::array();
        // Something other than an array under "stacked" is treated as no stacked volumes, and the
        // partition itself is still kept.
        for (const json& s : stacked.is_array() ? stacked : json::array()) {
            StackedVolume volume;
            volume.name = Field<std::string>(s, "name", "");
            volume.devicePath = Field<std::string>(s, "devicePath", "");
            volume.device = static_cast<dev_t>(Field<uint64_t>(s, "device", 0));
            volume.mountPoint = Field<std::string>(s, "mountPoint", "");
            volume.volumeLabel = Field<std::string>(s, "label", "");
            volume.fileSystem = Field<std::string>(s, "fileSystem", "");
            partition.stacked.push_back(std::move(volume));
        }
        record.partitions.push_back(std::move(partition));
    }
}

// Decides whether a listed drive is the very one in the record, not just one at the same path.
// Device number, disk sequence, size and serial must match as well: with the same path but
// sequence 12 where the record has 11, it is another drive. A record not in use matches nothing.
bool SameListedDrive(const json& entry, const DriveRecord& record) {
    return record.InUse() && Field<std::string>(entry, "path", "") == record.devicePath &&
           Field<uint64_t>(entry, "device", 0) == static_cast<uint64_t>(record.diskDevice) &&
           Field<uint64_t>(entry, "diskSequence", 0) == record.diskSequence &&
           Field<uint64_t>(entry, "size", 0) == record.diskSize &&
           Field<std::string>(entry, "serial", "") == record.serialNumber;
}

// Replaces the whole table, keeping each drive in the slot the helper gave it. Entries with a slot
// out of range, without a path, or for a slot already in use are skipped; a list that is not an
// array leaves the table empty.
void TakeListedDrives(const json& drives, DriveTable& table) {
    table.Clear();
    if (!drives.is_array()) return;
    for (const json& entry : drives) {
        const int slot = Field<int>(entry, "slot", -1);
        if (!ValidSlot(slot) || Field<std::string>(entry, "path", "").empty() || table.records[slot].InUse()) continue;
        ReadListedDrive(entry, table.records[slot]);
    }
}

// The callbacks capture `this`, which holds because link_ belongs to this object and is reset in
// the destructor.
DriveHelper::DriveHelper(MainWindow& window, std::vector<std::string> command) : QObject(&window), window_(window) {
    HelperLink::Calls calls;
    calls.up = [this] { Up(); };
    calls.message = [this](const json& message) { Message(message); };
    calls.gone = [this](const std::string& why, bool wasUp) { Gone(why, wasUp); };
    link_ = std::make_unique<HelperLink>(this, std::move(command), std::move(calls));
    driveHelper = this;
}

DriveHelper::~DriveHelper() {
    // A fetch still waiting for its server gives up at once.
    if (fetch_ && fetch_->Busy()) runState = RunState::Aborting;
    // Destroying the fetch joins its thread, so after this line no fetch can call back into this
    // object.
    fetch_.reset();
    link_.reset();  // the helper sees its socket close and exits
    if (driveHelper == this) driveHelper = nullptr;
}

// Replies carry no purpose of their own, so each request sent queues one in lists_ and Drives
// takes them off in the same order. Sending a list request elsewhere without queueing its purpose
// would shift all later replies.
void DriveHelper::List(ListFor purpose) {
    if (link_->Up()) {
        lists_.push_back(purpose);
        link_->Send({{"type", "list"}});
        return;
    }
    // The first list waits for the helper; a later ask only makes it the
    // one that counts.
    firstList_ = wantsList_ && firstList_ == ListFor::Fill ? ListFor::Fill : purpose;
    wantsList_ = true;
    // A start already under way will serve this request too, so permission is not asked for twice.
    if (link_->Starting()) return;
    LogWrite(LogNormal, "Asking for an administrator's permission to reach the USB drives...");
    link_->Start();
}

void DriveHelper::Up() {
    LogWrite(LogDebug, "The drive helper runs as root; the window runs as user %u.", static_cast<unsigned>(::getuid()));
    // Sent ahead of the list request, so that the helper is in debug mode when it handles that.
    if (debugMode) link_->Send({{"type", "debug"}, {"on", true}});
    if (wantsList_) {
        // Cleared before List is called, so the waiting request is used up once and a later start
        // does not repeat it.
        wantsList_ = false;
        List(firstList_);
    }
}

void DriveHelper::Message(const json& message) {
    if (message.is_object() && message.value("type", json()) == "log") {
        // Logged at once, dialogs or not, as a line of this process: the pane
        // and the log file (-l) have the whole run, on the window's clock.
        LogText(LogNormal, WithoutTimePrefix(Field<std::string>(message, "line", "")));
        return;
    }
    // The message is copied into the call because it may run long after this function has
    // returned. The catch sits inside the call for the same reason: it has to cover a message
    // handled late, and one bad message must not stop those after it.
    WhenFree([this, message] {
        try {
            Handle(message);
        } catch (const json::exception& error) {
            LogWrite(LogNormal, "The drive helper sent a message the window cannot use (%s): ignored.", error.what());
        }
    });
}

// Runs the call now, or queues it while a dialog is open. A dialog runs its own event loop, so
// messages keep arriving under it and would otherwise change the table and tree in the middle of a
// question.
void DriveHelper::WhenFree(std::function<void()> call) {
    if (busy_) {
        waiting_.push_back(std::move(call));
        return;
    }
    call();
}

void DriveHelper::Modal(const std::function<void()>& dialog) {
    // What the helper says while the dialog is open waits for it, as the
    // monitor in one process waits for the user.
    busy_ = true;
    dialog();
    busy_ = false;
    // Held calls run in the order they came. If one of them opens a dialog itself, that inner
    // Modal empties the rest of the queue before it returns, and this loop then finds nothing
    // left. Callers must therefore expect the state to have moved on when Modal returns.
    while (!busy_ && !waiting_.empty()) {
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        next();
    }
}

void DriveHelper::NoteStatus(int slot, int image, const std::string* text, const json& progress) {
    // The window's record follows the drive as the helper's data tells it:
    // the banner counts the drives by how they ended, and a working drive's
    // time left is told by the one calculation (DriveTimeLeft), timed from
    // when the window first saw the step. No text of the helper's is read.
    DriveRecord& record = window_.Table().records[slot];
    if (text) record.statusText = *text;
    // Without progress data only the text changes; status and byte counts stay as they were.
    if (!progress.is_object()) return;
    const helper::DriveProgress now = progress.get<helper::DriveProgress>();
    DriveStatus step = DriveStatus::Waiting;
    switch (now.phase) {
        case helper::DrivePhase::Writing: step = DriveStatus::Working; break;
        case helper::DrivePhase::Verifying: step = DriveStatus::Verifying; break;
        case helper::DrivePhase::Extending: step = DriveStatus::Extending; break;
        case helper::DrivePhase::Reformatting: step = DriveStatus::Reformatting; break;
        case helper::DrivePhase::Done: step = DriveStatus::Done; break;
        case helper::DrivePhase::Failed: step = DriveStatus::Failed; break;
        case helper::DrivePhase::Aborted: step = DriveStatus::Aborted; break;
        default: break;
    }
    // The clock starts when the step changes, not with each message: ten updates while Working
    // keep the first start time. The comparison needs the old status, so it has to come before
    // record.status is set below.
    if ((step == DriveStatus::Working || step == DriveStatus::Verifying) && record.status.load() != step)
        (step == DriveStatus::Verifying ? record.verifyStartTime : record.startTime) = CounterNow();
    // A line's icon says the end before its drive's record does.
    if (image == ImageDone) step = DriveStatus::Done;
    else if (image == ImageFailed && !IsFailure(step)) step = DriveStatus::Failed;
    record.status = step;
    record.verifyAfter = now.verifyAfter;
    record.imageSize = now.imageSize;
    record.imageBytes = now.imageBytes;
    record.driveBytes = now.driveBytes;
}

// Applies one message according to its type. Required fields are read with at(), which throws when
// they are missing; Message catches that, logs it and drops the message. Types below the bridge_
// test touch the run's display and are ignored until a run has made a bridge.
void DriveHelper::Handle(const json& message) {
    const std::string type = message.value("type", std::string());
    auto slot = [&message] {
        const int value = message.at("slot").get<int>();
        // Thrown as a JSON error so that it ends in the same catch as a malformed field, before
        // the number is used as an index into the table.
        if (!ValidSlot(value)) throw json::out_of_range::create(401, "slot out of range", &message);
        return value;
    };
    if (type == "drives") return Drives(message.value("drives", json::array()));
    if (type == "question") {
        const std::string text = message.at("text").get<std::string>();
        // Stays false unless the user agrees, and an answer is sent either way because the helper
        // has asked for one.
        bool yes = false;
        Modal([&] { yes = AskAboutSmallDrive(text); });
        link_->Send({{"type", "answer"}, {"yes", yes}});
        return;
    }
    if (type == "errorBox") {
        const std::string text = message.at("text").get<std::string>();
        return Modal([&] { ShowError(text); });
    }
    if (type == "error") {
        // Logged by the helper already; a refused run never starts.
        if (!runPending_) return;
        const std::string text = message.value("text", std::string());
        Modal([&] { ShowError(text); });
        return EndRunHere(false, true);
    }
    if (type == "drivesChanged") {
        if (auto* hotplug = window_.findChild<DriveHotplug*>()) hotplug->NoteChange("reported by the drive helper");
        return;
    }
    if (type == "runEnded")
        return EndRunHere(message.value("started", false), message.value("failed", true));
    if (!bridge_) return;
    if (type == "barStart") {
        // From here on the run is the helper's: an abort is now sent only while the state is
        // Running, and an "error" message no longer ends the run.
        runPending_ = false;
        runActive_ = true;
        runState = RunState::Running;
        return bridge_->StartProgressBar(message.at("marquee").get<bool>());
    }
    if (type == "partitionsRemoved") return bridge_->RemovePartitionLines(slot());
    if (type == "statusAdded") {
        const int s = slot();
        const std::string text = message.at("text").get<std::string>();
        const int image = message.at("image").get<int>();
        NoteStatus(s, image, &text, message.value("progress", json()));
        return bridge_->AddStatusLine(s, text, image, message.at("kind").get<int>());
    }
    if (type == "status") {
        const int s = slot();
        const int image = message.at("image").get<int>();
        std::string text;
        // A status without text changes the icon and progress only; the null pointer tells
        // NoteStatus and the bridge to keep the old text.
        const bool haveText = message.contains("text");
        if (haveText) text = message.at("text").get<std::string>();
        NoteStatus(s, image, haveText ? &text : nullptr, message.value("progress", json()));
        return bridge_->SetStatusLine(s, haveText ? &text : nullptr, image, message.at("kind").get<int>());
    }
    if (type == "progress") return bridge_->SetProgress(message.at("percent").get<int>());
    if (type == "banner") {
        const bool failed = message.at("failed").get<bool>();
        Modal([&] { bridge_->ShowCompletion(failed); });
        // Set after the banner has been closed, so the run does not count as idle while the banner
        // is still up.
        runState = RunState::Idle;
        return;
    }
    if (type == "controls") return bridge_->EnableControls();
    if (type == "barEnd")
        return bridge_->FinishProgressBar(message.at("marquee").get<bool>(), message.at("failed").get<bool>());
    LogWrite(LogDebug, "The drive helper sent a message of type \"%s\": ignored.", type.c_str());
}

void DriveHelper::Drives(const json& drives) {
    // A list that was not asked for is treated as a plain fill.
    const ListFor purpose = lists_.empty() ? ListFor::Fill : lists_.front();
    if (!lists_.empty()) lists_.pop_front();
    DriveTable& table = window_.Table();
    auto fill = [&] {
        // The records let go of their tree lines before clear() deletes those items; the other way
        // round they would point at freed memory.
        for (auto& record : table.records) ForgetDriveLines(record);
        window_.Tree().clear();
        TakeListedDrives(drives, table);
        ShowDriveTable(window_.Tree(), table);
    };
    switch (purpose) {
        case ListFor::Fill:
            window_.ProgressBar().setValue(0);
            fill();
            window_.UpdateDriveCount();
            break;
        case ListFor::KeepChecks:
            RefillDrivesKeepingChecks(window_, fill);
            break;
        case ListFor::AfterRun:
        case ListFor::VolumesAfterRun: {
            // After a run the table is not rebuilt but compared with the new list through three
            // functions. They hold references to `drives` and `table`, so the listing must not be
            // kept beyond this call.
            DriveListing listing;
            listing.stillListed = [&drives](const DriveRecord& record) {
                for (const json& entry : drives)
                    if (SameListedDrive(entry, record)) return true;
                return false;
            };
            // Puts drives that no record matches into the first free slots and returns those
            // slots. With slots 0 and 2 in use, a new drive goes to 1. Once the table is full the
            // remaining arrivals are left out.
            listing.arrivals = [&drives, &table] {
                std::vector<size_t> added;
                for (const json& entry : drives) {
                    bool kept = false;
                    for (const DriveRecord& record : table.records) kept = kept || SameListedDrive(entry, record);
                    if (kept) continue;
                    size_t slot = 0;
                    while (slot < table.records.size() && table.records[slot].InUse()) ++slot;
                    if (slot == table.records.size()) break;
                    ReadListedDrive(entry, table.records[slot]);
                    added.push_back(slot);
                }
                return added;
            };
            listing.volumesNow = [&drives](const DriveRecord& record, std::vector<PartitionRecord>& partitions,
                                          PartitionStyle& style) {
                for (const json& entry : drives) {
                    if (!SameListedDrive(entry, record)) continue;
                    // Read into a temporary record so that only the partitions and the style are
                    // taken over, and the run's status in the real record is untouched.
                    DriveRecord now;
                    ReadListedDrive(entry, now);
                    partitions = std::move(now.partitions);
                    style = now.partitionStyle;
                    return true;
                }
                return false;
            };
            if (purpose == ListFor::AfterRun) UpdateDrivesAfterRun(window_, listing);
            else ShowVolumesAfterRun(window_, listing);
            break;
        }
    }
}

// Collects the run's options into one message and sends it with the open descriptors it needs. An
// image at an address takes the longer way: the function returns while the fetch is still going,
// and SendFetchedRun completes the message later. Failures found here end through EndRunHere, so
// the window gets its banner and controls back.
void DriveHelper::Run(const JobOptions& options) {
    DriveTable& table = window_.Table();
    runPending_ = true;
    // Drives are named by device number and disk sequence, not by slot, so a drive swapped since
    // the list was made does not pass for the one selected.
    json named = json::array();
    for (const DriveRecord& record : table.records)
        if (record.selected && record.InUse())
            named.push_back({{"device", static_cast<uint64_t>(record.diskDevice)}, {"diskSequence", record.diskSequence}});
    json message{{"type", "run"},
                 {"action", ActionWord(options.action)},
                 {"drives", std::move(named)},
                 {"verify", options.verify},
                 {"extend", options.extend},
                 {"bootOnly", options.bootOnly},
                 {"useBlockMap", options.useBlockMap},
                 {"checkCapacity", options.checkCapacity},
                 {"requireSignedBmap", options.requireSignedBmap},
                 {"plainImage", options.plainImage}};
    if (options.action == ActionType::Write && !options.sha256.empty()) message["sha256"] = options.sha256;
    const bool address = options.action == ActionType::Write && IsImageUrl(options.imagePath);
    if (options.action == ActionType::Write || options.action == ActionType::Create) {
        // The helper takes only absolute paths: a relative one is the window's.
        std::string path = options.imagePath;
        if (!address && !path.empty() && path[0] != '/') {
            char folder[PATH_MAX];
            if (::getcwd(folder, sizeof folder)) path = std::string(folder) + "/" + path;
        }
        message["imagePath"] = path;
    }
    // Made before anything is sent, because Handle drops display messages while there is no
    // bridge.
    bridge_ = std::make_unique<MonitorBridge>(window_);
    if (address) {
        // Fetched here, as the user, off the window's thread; the run goes
        // to the helper once the image's first bytes (or its file) are in hand.
        fetch_ = std::make_unique<AddressFetch>();
        // The callback comes on the fetch's thread. The queued call moves the work to this
        // object's thread, where the table and dialogs may be touched, and with it goes the duty
        // to close the descriptors.
        const bool started = fetch_->Start(options, [this, message](FetchedAddress fetched) {
            QMetaObject::invokeMethod(
                this, [this, message, fetched]() mutable { SendFetchedRun(std::move(message), fetched); },
                Qt::QueuedConnection);
        });
        if (!started) {
            LogWrite(LogNormal, "The download of %s could not be started.", Printable(options.imagePath).c_str());
            EndRunHere(false, true);
        }
        return;
    }
    std::vector<int> descriptors;
    if (options.action == ActionType::Write) {
        // Opened with the user's rights: an image the user cannot read is
        // refused here, as a set-up that cannot open its image refuses it.
        int fd = ::open(options.imagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        struct stat info {};
        if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(fd);
            fd = -1;
            // A file of the wrong kind sets no error of its own, so one is supplied for the log
            // line below.
            errno = EINVAL;
        }
        if (fd < 0) {
            LogText(LogDebug, FormatSystemError(errno, ""));
            LogWrite(LogNormal, "Error: Failed to open image file %s for read access.", options.imagePath.c_str());
            for (DriveRecord& record : table.records)
                if (record.selected && record.InUse()) record.SetStatus(DriveStatus::Failed, "Failed to open image file.");
            return EndRunHere(false, true);
        }
        ::fcntl(fd, F_SETFL, O_RDONLY);  // the helper's reads may block
        descriptors.push_back(fd);
        // The keys are only of use when a map is both wanted and found beside the image.
        if (options.useBlockMap && !FindBlockMap(options.imagePath).empty()) AddPublicKeys(message, descriptors);
    }
    SendRun(message, descriptors);
}

void DriveHelper::AddPublicKeys(json& message, std::vector<int>& descriptors) {
    // A map's signature is checked against this user's keys, which the
    // helper, as root, does not have: they go beside the run.
    const int keys = ::memfd_create("tarnwick-keys", MFD_CLOEXEC);
    std::string error;
    // Failing here does not stop the run: it goes without "keyring", and the reason is only
    // logged. On success the descriptor joins the list and SendRun closes it.
    if (keys >= 0 && ExportPublicKeys(keys, error)) {
        descriptors.push_back(keys);
        message["keyring"] = true;
        return;
    }
    LogWrite(LogDebug, "Your public keys could not be handed to the drive helper (%s).",
             keys < 0 ? std::strerror(errno) : error.c_str());
    if (keys >= 0) ::close(keys);
}

// Takes over the fetched descriptors: they are closed here if the run is already over, and
// otherwise by SendRun. A fetch that failed has none open, so that branch has nothing to close.
void DriveHelper::SendFetchedRun(json message, FetchedAddress fetched) {
    if (!runPending_) {
        // Aborted, or the helper gone, while the address was fetched.
        for (int fd : {fetched.file, fetched.stream, fetched.map})
            if (fd >= 0) ::close(fd);
        return;
    }
    if (!fetched.ok) {
        for (DriveRecord& record : window_.Table().records)
            if (!fetched.driveStatus.empty() && record.selected && record.InUse())
                record.SetStatus(DriveStatus::Failed, fetched.driveStatus);
        if (!fetched.shown.empty()) Modal([&] { ShowError(fetched.shown); });
        return EndRunHere(false, true);
    }
    // The order is the image first, then the keys if there are any, then the map. "keyring" and
    // "blockMap" in the message tell which of the last two are present, so the order and the flags
    // have to change together.
    std::vector<int> descriptors;
    if (!fetched.sha256.empty()) message["sha256"] = fetched.sha256;
    if (fetched.file >= 0) {
        // The cache's copy (or a zip downloaded into it): written as a file.
        message["imagePath"] = fetched.filePath;
        descriptors.push_back(fetched.file);
    } else {
        descriptors.push_back(fetched.stream);
        // Left out when the stream's length is not known, rather than sent as zero.
        if (fetched.size) message["size"] = *fetched.size;
    }
    if (fetched.map >= 0) {
        AddPublicKeys(message, descriptors);
        descriptors.push_back(fetched.map);
        message["blockMap"] = true;
        message["blockMapName"] = fetched.mapUrl;
    }
    SendRun(message, descriptors);
}

// Closes the descriptors whether or not the send worked, so callers must neither close nor use
// them afterwards.
void DriveHelper::SendRun(const json& message, std::vector<int>& descriptors) {
    const bool sent = link_->Send(message, descriptors);
    runSent_ = sent;
    for (int fd : descriptors) ::close(fd);
    if (!sent) {
        LogWrite(LogNormal, "The run could not be sent to the drive helper.");
        EndRunHere(false, true);
    }
}

void DriveHelper::Abort() {
    if (runPending_) {
        // Before the run began: an address still fetched here gives up
        // (what waits for its server sees Aborting), and a run the helper
        // is setting up is told, which it hears at once.
        runState = RunState::Aborting;
        if (!runSent_ && fetch_) fetch_->Cancel();
        if (runSent_) link_->Send({{"type", "abort"}});
        return;
    }
    // A second press finds Aborting and sends nothing more. If the send fails the state stays
    // Running, so the user can try again.
    if (runState.load() != RunState::Running) return;
    if (link_->Send({{"type", "abort"}})) runState = RunState::Aborting;
}

// The common end of a run. One that never started gets the failure banner and its controls back
// here; one that did start only goes idle and asks for a fresh list of volumes.
void DriveHelper::EndRunHere(bool started, bool failed) {
    (void)failed;
    const bool wasRun = runPending_ || runActive_ || started;
    // Cleared before the banner opens, because Modal runs the held messages before it returns:
    // another report of the end among them then finds no run and shows no second banner.
    runPending_ = false;
    runSent_ = false;
    runActive_ = false;
    refreshNeeded = true;
    if (!started) {
        if (!wasRun) return;
        Modal([this] { window_.CompletionDialog(FailedBanner()); });
        runState = RunState::Idle;
        window_.EnableControls(true);
        return;
    }
    runState = RunState::Idle;
    // The drives of the run as they are now, their status lines kept.
    if (link_->Up()) List(ListFor::VolumesAfterRun);
}

void DriveHelper::Gone(const std::string& why, bool wasUp) {
    WhenFree([this, why, wasUp] {
        // Replies to these requests will not come. Left in the queue, they would give the first
        // list of a restarted helper the wrong purpose.
        lists_.clear();
        wantsList_ = false;
        // Noted before the dialog below, since messages held during it may change the flags.
        const bool inRun = runPending_ || runActive_;
        if (wasUp)
            LogWrite(LogNormal, "The drive helper has ended (%s): no drive can be reached until drives are refreshed.",
                     why.c_str());
        else
            LogWrite(LogNormal, "The drive helper could not be started as an administrator (%s): no drive can be listed.",
                     why.c_str());
        refreshNeeded = true;
        if (runActive_ && bridge_) {
            // What the drives of the run became is not known here: each
            // still working says why its line stopped.
            const std::string text = "The drive helper has ended.";
            for (int slot = 0; slot < MaxDrives; ++slot) {
                DriveRecord& record = window_.Table().records[slot];
                // Drives that have finished or failed keep the result they reached; the others
                // selected for the run are marked failed.
                if (!record.InUse() || !record.selected || record.status.load() == DriveStatus::Done ||
                    IsFailure(record.status.load()))
                    continue;
                record.SetStatus(DriveStatus::Failed, text);
                bridge_->SetStatusLine(slot, &text, ImageFailed, ItemStatusFailed);
            }
        }
        Modal([] { Notice(NeedsPermissionText); });
        // A run still being fetched ends here too; when its fetch reports later, SendFetchedRun
        // finds runPending_ false and just closes the descriptors.
        if (inRun) EndRunHere(false, true);
    });
}

}  // namespace tarnwick
