#include "cli/Station.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cli/CliCommand.h"
#include "cli/CliRun.h"
#include "cli/Printer.h"
#include "cli/ImageIdentity.h"
#include "cli/LineRecord.h"
#include "cli/ProgressEvents.h"
#include "cli/StationPage.h"
#include "cli/Questions.h"
#include "drives/SlotNames.h"
#include "cli/StationDatabase.h"
#include "cli/StationRecord.h"
#include "cli/JsonView.h"
#include "cli/TerminalView.h"
#include "common/ActionTable.h"
#include "common/Text.h"
#include "drives/Discovery.h"
#include "image/ImageSource.h"
#include "drives/DriveText.h"
#include "drives/PathOverlap.h"
#include "jobs/write/WriteJob.h"
#include "run/ProgressMonitor.h"
#include "run/TimeLeft.h"
#include "image/remote/Download.h"
#include "jobs/fetch/WebFetcher.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"
#include "platform/linux/DiskEnumeration.h"
#include "platform/linux/DiskIdentity.h"
#include "platform/linux/DriveEvents.h"
#include "platform/linux/SysRoot.h"
#include "platform/linux/SysfsText.h"
#include "run/RunAbort.h"
#include "run/RunChecks.h"
#include "run/RunStart.h"

namespace tarnwick::cli {

namespace {

constexpr double MiB = 1048576.0;
constexpr int64_t PassTicks = counterFrequency / 2;  // the display's 500 ms
constexpr int LongestWaitMs = 100;                   // ended workers are seen within this

// The stop signals reach only this thread. Before the station has been
// confirmed nothing was written and the program ends at once; afterwards
// each signal goes to the station's loop through a pipe.
std::atomic<bool> confirmed{false};
int signalPipe[2] = {-1, -1};

void SignalThread() {
    const sigset_t set = StopSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (!confirmed.load()) {
            LogWrite(LogNormal, "Interrupted (%s) before the station started: nothing was written.", strsignal(signal));
            _exit(ExitFailed);
        }
        const unsigned char byte = static_cast<unsigned char>(signal);
        while (::write(signalPipe[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

// Discovery's own lines are the station's business, not the terminal's
// (they still reach the log file); in debug mode they are shown.
thread_local bool quietLines = false;

using Identity = std::pair<dev_t, uint64_t>;  // device number, disk sequence

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start);
}

// What the record says about a drive besides the table's identity.
struct DriveFacts {
    std::string serial;
    std::string vendor;
    std::string model;
    std::string linkSpeed;  // Mbit/s of its USB link, empty when unknown
};

// The speed of the USB link a disk's device was plugged in at (the device
// at its port, above the disk in sysfs), as sysfs gives it in Mbit/s
// ("480", "5000", "1.5"); empty when it is not known.
std::string LinkSpeedOf(const std::string& disk, const std::string& port) {
    if (port.empty() || port.find_first_not_of("0123456789.-") != std::string::npos) return {};
    char resolved[PATH_MAX];
    if (!::realpath(platform::SysPath("/sys/block/" + disk + "/device").c_str(), resolved)) return {};
    const std::string path = resolved;
    const size_t at = path.find("/" + port + "/");
    if (at == std::string::npos) return {};
    std::string speed;
    if (!platform::ReadSysfsText(path.substr(0, at + 1 + port.size()) + "/speed", speed)) return {};
    speed = Trimmed(speed);
    char* end = nullptr;
    const double value = std::strtod(speed.c_str(), &end);
    if (speed.empty() || speed.size() > 8 || *end != '\0' || !(value > 0)) return {};
    return speed;
}

// The median of the rates, 0 for none.
double Median(std::vector<double> rates) {
    if (rates.empty()) return 0;
    std::sort(rates.begin(), rates.end());
    const size_t middle = rates.size() / 2;
    return rates.size() % 2 ? rates[middle] : (rates[middle - 1] + rates[middle]) / 2;
}

DriveFacts FactsOf(const DriveRecord& drive) {
    DriveFacts facts;
    const std::string disk = platform::DiskNameOf(drive.devicePath);
    platform::DiskStrings strings;
    if (platform::QueryDiskStrings(disk, strings)) {
        facts.vendor = Printable(Latin1ToUtf8(Trimmed(strings.vendor)));
        facts.model = Printable(Latin1ToUtf8(Trimmed(strings.model)));
    }
    facts.serial = Trimmed(drive.serialNumber);
    facts.linkSpeed = LinkSpeedOf(disk, drive.usbPort);
    // A loop test drive's serial is the file behind it.
    const auto& tests = platform::TestDrives();
    if (facts.serial.empty() && disk.rfind("loop", 0) == 0 &&
        std::find(tests.begin(), tests.end(), drive.devicePath) != tests.end()) {
        std::string backing;
        if (platform::ReadSysfsText(platform::SysPath("/sys/block/" + disk + "/loop/backing_file"), backing))
            facts.serial = Trimmed(backing);
    }
    return facts;
}

// A drive by its slot when its port has a label; else by its disk number
// and device, and its port when it has one.
std::string Label(const DriveRecord& drive, const SlotNames& slots) {
    if (!drive.usbPort.empty())
        if (const std::string slot = slots.LabelOf(drive.usbPort); !slot.empty()) return "Slot " + slot;
    if (!drive.usbPort.empty())
        return Format(ShortTextCapacity, "Disk %u (%s, port %s)", drive.diskNumber, Printable(drive.devicePath).c_str(),
                      drive.usbPort.c_str());
    return Format(ShortTextCapacity, "Disk %u (%s)", drive.diskNumber, Printable(drive.devicePath).c_str());
}

// A drive's progress while its job runs, in the monitor's words.
std::string ProgressText(const DriveRecord& drive) {
    const DriveStatus status = drive.status.load();
    std::string text;
    if (status == DriveStatus::Working || status == DriveStatus::Verifying) {
        const DriveProgress p = MeasureDriveProgress(drive, ActionType::Write, status, CounterNow());
        const double fraction = p.whole ? static_cast<double>(p.bytes) / static_cast<double>(p.whole) : 0.0;
        const double speed = p.seconds > 0 ? static_cast<double>(p.bytes) / MiB / p.seconds : 0.0;
        const char* suffix = drive.verifyAfter && status == DriveStatus::Verifying ? " Verify" : "";
        text = Format(MessageCapacity, "%s%s Progress: %.1f%% (%.1f MB/sec)", ActionName(ActionType::Write), suffix,
                      fraction * 100.0, speed);
        const std::string left = DriveTimeLeftText(DriveTimeLeft(drive, ActionType::Write));
        if (!left.empty()) text += ", " + left;
    } else if (status == DriveStatus::Extending) {
        text = "Extending partition.";
    } else {
        text = "Waiting.";
    }
    return text;
}

std::string ProgressLine(const DriveRecord& drive, const SlotNames& slots) {
    return Label(drive, slots) + ": " + ProgressText(drive);
}

class Station {
public:
    Station(const Command& command, Printer& printer) : command_(command), printer_(printer) {}

    int Run();
    void LogLine(const std::string& line) {
        if (!quietLines) printer_.LogLine(line);
    }

private:
    struct Slot {
        bool busy = false;
        DriveFacts facts;
        std::string phase;      // as its last event told
        int64_t nextEvent = 0;  // when its progress is told again
    };

    int Refuse(const std::string& text) {
        LogText(LogNormal, text);
        return ExitUsage;
    }
    std::string Prepare();
    bool Confirm();
    void NoteKnownDisks();
    void Discover();
    void ReadEvents();
    void TakeArrivals();
    void Start(const DriveRecord& found);
    void Skip(const DriveRecord& found, const DriveFacts& facts, const std::string& why = "already written");
    void Reap();
    void NoteFailedSlot(const DriveRecord& drive) {
        const std::string slot = drive.usbPort.empty() ? std::string() : slotNames_.LabelOf(drive.usbPort);
        if (!slot.empty()) failedSlots_.emplace_back(drive.diskDevice, slot);
    }
    void End(int slot);
    RecordLine Record(const DriveRecord& drive, const DriveFacts& facts, const char* result, std::string status,
                const std::string& rate, const std::pair<std::string, std::string>& digests);
    void Stop(int signal);
    void Show(bool changed);
    // The events, with --json or --http.
    void Tell(const DriveRecord& drive, const DriveFacts& facts, const std::string& phase, const std::string& status,
              const RecordLine* health = nullptr);
    void Health(const DriveRecord& drive, const DriveFacts& facts, RecordLine& line) const;
    void TellProgress();
    void TellCount();
    std::string Count() const {
        std::vector<std::string> slots;
        for (const auto& [device, label] : failedSlots_) slots.push_back(label);
        return CountText(done_, command_.copies, failed_, aborted_, running_, slots);
    }
    std::string Label(const DriveRecord& drive) const { return cli::Label(drive, slotNames_); }
    std::string PrepareDatabase();
    void ShowNotices();
    bool TakingDrives() const { return !stopped_ && !(command_.copies && done_ >= command_.copies); }
    int FreeSlot() const;

    const Command& command_;
    Printer& printer_;
    std::string image_;
    uint64_t imageFileSize_ = 0;
    JobOptions options_;
    StationRecord record_;
    SlotNames slotNames_;
    std::string station_;         // this station's name in the database
    ImageIdentity identity_;      // taken with a database only
    std::unique_ptr<StationDatabase> database_;
    std::vector<std::pair<dev_t, std::string>> failedSlots_;  // failed drives in named slots, until pulled
    platform::DriveEventMonitor events_;
    // The image made ready once for every stick while its file is
    // unchanged: a raw image's checks, a compressed one decoded once.
    WriteImageKeep imageKeep_;

    std::unique_ptr<DriveTable> table_ = std::make_unique<DriveTable>();
    std::array<Slot, MaxDrives> slots_{};
    std::set<Identity> known_;               // disks that are no arrival (any more)
    std::map<std::string, int64_t> settle_;  // disk name -> when its events have been quiet long enough
    bool recheck_ = false;                   // an arrival waits for a free record

    std::unique_ptr<EventFeed> feed_;
    std::unique_ptr<StationPage> page_;
    std::unique_ptr<LinePublisher> line_;  // with a database: the slots for the line's page
    Json count_;  // the last count told
    int64_t started_ = 0;

    unsigned done_ = 0;
    unsigned skipped_ = 0;
    unsigned failed_ = 0;
    unsigned aborted_ = 0;
    unsigned running_ = 0;
    bool stopped_ = false;
    int64_t nextPass_ = 0;
    int64_t nextPlain_ = 0;
};

std::string Station::Prepare() {
    const bool remote = IsImageUrl(command_.image);
    image_ = remote ? command_.image : std::filesystem::absolute(command_.image).lexically_normal().string();
    DriveTable none;  // no drive selected: the path itself is checked
    if (std::string problem = ImagePathProblem(ActionType::Write, image_, none); !problem.empty()) return problem;
    // An image from an address is fetched by each drive's write; its size
    // is the server's to tell.
    if (!remote) {
        struct stat info {};
        const int fd = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            const int error = errno;
            if (fd >= 0) ::close(fd);
            return "Cannot open image file " + Printable(image_) + ": " + std::strerror(error) + ".";
        }
        ::close(fd);
        imageFileSize_ = static_cast<uint64_t>(info.st_size);
    }
    if (!command_.slots.empty())
        if (std::string problem = slotNames_.Read(command_.slots); !problem.empty()) return problem;
    if (!command_.report.empty())
        if (std::string problem = record_.Open(command_.report); !problem.empty()) return problem;
    if (!command_.database.empty())
        if (std::string problem = PrepareDatabase(); !problem.empty()) return problem;
    if (command_.json || command_.httpPort >= 0) {
        std::function<void(const std::string&)> out;
        if (command_.json) out = [this](const std::string& line) { printer_.JsonLine(line); };
        feed_ = std::make_unique<EventFeed>(std::move(out));
    }
    if (command_.httpPort >= 0) {
        // The page shows the image's identity: taken here unless the
        // database took it already or it is given.
        if (identity_.sha256.empty() && command_.sha256.empty() && !remote) {
            if (std::string problem = TakeImageIdentity(image_, identity_); !problem.empty()) return problem;
        }
        page_ = std::make_unique<StationPage>(*feed_);
        if (std::string problem = page_->Start(command_.httpHost, command_.httpPort); !problem.empty()) return problem;
        LogWrite(LogNormal, "The station's page: %s", page_->Address().c_str());
    }
    if (!events_.Open())
        return std::string("Cannot watch for drives being plugged in (no ") + platform::DriveEventSource() +
               " event monitor: " + std::strerror(errno) + ").";
    options_.action = ActionType::Write;
    options_.imagePath = image_;
    options_.verify = command_.verify;
    options_.checkCapacity = command_.checkCapacity;
    options_.useBlockMap = command_.useBlockMap;
    options_.requireSignedBmap = command_.requireSignedBmap;
    options_.sha256 = command_.sha256;
    options_.fetcher = MakeWebFetcher();
    remote::UseNetrc(command_.netrc);
    return {};
}

// The image's identity first (the rows and claims name it), then the
// database.
std::string Station::PrepareDatabase() {
    station_ = command_.station;
    if (station_.empty()) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0 || !*host) return "No host name to name this station by: give --station NAME.";
        station_ = Printable(host);
    }
    LogWrite(LogNormal, "Taking the image's identity (SHA-256 of %s)...", Printable(image_).c_str());
    if (std::string problem = TakeImageIdentity(image_, identity_); !problem.empty()) return problem;
    LogWrite(LogNormal, "Image SHA-256 %s, taken in %.2f s (%.0f MB/sec).", identity_.sha256.c_str(), identity_.seconds,
             identity_.seconds > 0 ? static_cast<double>(identity_.bytes) / MiB / identity_.seconds : 0.0);
    database_ = std::make_unique<StationDatabase>();
    if (std::string problem = database_->Open(command_.database, station_, identity_.sha256,
                                              SpoolPath(station_, command_.database), signalPipe[0]);
        !problem.empty())
        return problem;
    LogWrite(LogNormal, "Station %s keeps its record in the database too (table tarnwick_copies).", station_.c_str());
    line_ = std::make_unique<LinePublisher>();
    line_->Open(command_.database, station_, ImageName(image_));
    return {};
}

void Station::ShowNotices() {
    if (!database_) return;
    for (const std::string& notice : database_->Notices()) printer_.Out(notice + "\n");
}

bool Station::Confirm() {
    const std::string question =
        "You have chosen to WRITE an image to every USB drive plugged in from now on.\n\n\tSOURCE: " +
        Printable(image_) + "\n\tCOPIES: " +
        (command_.copies ? std::to_string(command_.copies) : std::string("until stopped (Ctrl-C)")) +
        "\n\nDrives plugged in already are left alone.\n"
        "FINAL Warning: The contents of every drive plugged in will be replaced. Continuing will cause destruction "
        "of the data and possible loss of capacity.\n\nContinue?";
    if (command_.yes) return true;
    if (AskYesNo(printer_, question)) return true;
    LogWrite(LogNormal, "User chose to abort action.");
    return false;
}

// Every disk there now is no arrival, eligible or not; a medium put in later
// gives the disk a new sequence number.
void Station::NoteKnownDisks() {
    for (const std::string& disk : platform::ListWholeDisks()) {
        dev_t device = 0;
        if (platform::DiskDeviceOf(disk, device)) known_.insert({device, platform::DiskSequenceOf(device)});
    }
}

void Station::Discover() {
    quietLines = debugMode == 0;
    const int64_t begin = CounterNow();
    // The disks seen already (those there at the start, those written or
    // being written) are no arrivals: probing them would only wait behind
    // their writes.
    DiscoverDrives([this](const std::string& disk) {
        dev_t device = 0;
        return platform::DiskDeviceOf(disk, device) && known_.count({device, platform::DiskSequenceOf(device)}) > 0;
    });
    quietLines = false;
    LogWrite(LogDebug, "Drives looked at in %.1f ms.",
             static_cast<double>(CounterNow() - begin) * 1000.0 / static_cast<double>(counterFrequency));
}

void Station::ReadEvents() {
    platform::DriveEvent event;
    while (events_.Next(event)) {
        if (!platform::DriveEventMatters(event.devPath, event.devType)) continue;
        const std::string disk = platform::DriveEventDisk(event.devPath, event.devType);
        LogWrite(LogDebug, "Drive event (%s): %s %s", platform::DriveEventSource(), event.action.c_str(),
                 event.devNode.c_str());
        if (event.action == "remove" && event.devType == "disk") {
            // Gone: the next disk of that number is an arrival, whatever
            // its sequence number.
            for (auto it = known_.begin(); it != known_.end();)
                it = it->first == event.device ? known_.erase(it) : std::next(it);
            const size_t failedBefore = failedSlots_.size();
            std::erase_if(failedSlots_, [&](const auto& failed) { return failed.first == event.device; });
            if (failedSlots_.size() != failedBefore) Show(true);
            settle_.erase(disk);
            continue;
        }
        if (event.action != "add" && event.action != "change") continue;
        // Every event of the disk or its partitions starts its quiet time
        // again: a burst is looked at once, when it is over.
        settle_[disk] = CounterNow() + static_cast<int64_t>(StationSettleMs) * (counterFrequency / 1000);
    }
}

int Station::FreeSlot() const {
    for (int slot = 0; slot < MaxDrives; ++slot)
        if (!slots_[slot].busy) return slot;
    return -1;
}

void Station::TakeArrivals() {
    const int64_t now = CounterNow();
    bool due = recheck_ && FreeSlot() >= 0;  // a record came free for a drive that waits
    for (auto it = settle_.begin(); it != settle_.end();) {
        if (it->second <= now) {
            due = true;
            it = settle_.erase(it);
        } else {
            ++it;
        }
    }
    if (!due || !TakingDrives()) return;
    recheck_ = false;
    Discover();
    for (const DriveRecord& found : driveTable.records) {
        if (!found.InUse() || !TakingDrives()) continue;
        if (!known_.insert({found.diskDevice, found.diskSequence}).second) continue;
        if (FreeSlot() < 0) {
            // 32 drives run: this one waits for the first to end.
            known_.erase({found.diskDevice, found.diskSequence});
            if (!recheck_) printer_.Err("tarnwick-cli: " + Label(found) + " waits: 32 drives are being written.\n");
            recheck_ = true;
            continue;
        }
        Start(found);
    }
}

// `why`: "already written", or where the database says it was written or
// is being written.
void Station::Skip(const DriveRecord& found, const DriveFacts& facts, const std::string& why) {
    if (why == "already written")
        LogWrite(LogNormal, "%s: %s already holds %s: skipped, not written.", Label(found).c_str(),
                 Printable(facts.serial).c_str(), Printable(image_).c_str());
    else
        LogWrite(LogNormal, "%s: %s is %s: skipped, not written.", Label(found).c_str(), Printable(facts.serial).c_str(),
                 why.c_str());
    Record(found, facts, "Skipped", why, "", {});
    ++skipped_;
    Tell(found, facts, "skipped", "Skipped, " + why + ".");
    printer_.Out(Label(found) + ": Skipped, " + why + " (serial " + Printable(facts.serial) + ").\n" + Count() + "\n");
}

void Station::Start(const DriveRecord& found) {
    const DriveFacts facts = FactsOf(found);
    if (record_.AlreadyWritten(facts.serial, image_, imageFileSize_)) {
        Skip(found, facts);
        return;
    }
    // A drive the image lies on (the stick it came from, plugged in again;
    // a loop stick's own file) is never written from it.
    if (!IsImageUrl(image_) && PathLiesOnDrive(image_, found)) {
        LogWrite(LogNormal, "%s: the image %s lies on it: skipped, not written.", Label(found).c_str(),
                 Printable(image_).c_str());
        Record(found, facts, "Skipped", "holds the image", "", {});
        ++skipped_;
        Tell(found, facts, "skipped", "Skipped, the image lies on it.");
        printer_.Out(Label(found) + ": Skipped, the image lies on it.\n" + Count() + "\n");
        return;
    }
    // Every station on the database: a Done row for the serial and image,
    // or another station's claim on it, skips the drive here.
    if (database_) {
        const Claim claim = database_->ClaimSerial(facts.serial, found.usbPort);
        ShowNotices();
        // Told to stop while it asked: the station takes no drive now.
        if (claim.outcome == Claim::Stopped) return;
        if (claim.outcome == Claim::AlreadyWritten) {
            Skip(found, facts, "already written at station " + claim.station + " on " + claim.when);
            return;
        }
        if (claim.outcome == Claim::BeingWritten) {
            Skip(found, facts, "being written at station " + claim.station);
            return;
        }
        if (claim.outcome == Claim::Unreachable && !facts.serial.empty())
            printer_.Out(Label(found) + ": the database is unreachable: checked against this station's own record "
                         "only.\n");
    }
    const int slot = FreeSlot();
    DriveRecord& drive = table_->records[slot];
    drive.Clear();
    drive.Identity() = found.Identity();
    for (int other = 0; other < MaxDrives; ++other) table_->records[other].selected = other == slot;

    std::string arrived = Label(drive) + ": " + (drive.displayName.empty() ? "drive" : drive.displayName) + " plugged in";
    if (facts.serial.empty()) {
        LogWrite(LogNormal, "Warning: %s has no serial number: it is written, but a second copy on it cannot be told "
                 "from the first.", Label(drive).c_str());
    } else {
        arrived += " (serial " + Printable(facts.serial) + ")";
    }
    printer_.Out(arrived + ", writing.\n");

    // The job's question about a drive smaller than the image has nobody to
    // ask here: such a drive is not written.
    bool tooSmall = false;
    auto small = [&tooSmall](const std::string&) { return !(tooSmall = true); };
    auto showError = [this](const std::string& text) { printer_.Err("tarnwick-cli: " + text + "\n"); };
    StartWriteJob(*table_, options_, small, showError, &imageKeep_);
    // One drive's failed start is no end of the station: the drives
    // running go on, and so does the run.
    runState.Exchange(RunState::StartFailed, RunState::Running);
    if (!drive.workerThread.joinable()) {
        std::string text = tooSmall ? "Drive smaller than the image." : drive.statusText;
        if (text.empty()) text = "Write not started.";
        Record(drive, facts, "Failed", text, {}, {});
        ++failed_;
        NoteFailedSlot(drive);
        Tell(drive, facts, "failed", text);
        printer_.Out(Label(drive) + ": " + text + "\n" + Count() + "\n");
        drive.Clear();
        return;
    }
    slots_[slot] = {true, facts, "waiting", CounterNow() + static_cast<int64_t>(command_.interval) * counterFrequency};
    Tell(drive, facts, "waiting", "Waiting.");
    ++running_;
    Show(true);
}

RecordLine Station::Record(const DriveRecord& drive, const DriveFacts& facts, const char* result, std::string status,
                     const std::string& rate, const std::pair<std::string, std::string>& digests) {
    if (facts.serial.empty()) status = status.empty() ? "No serial number." : status + " No serial number.";
    RecordLine line;
    line.time = RecordTime();
    line.serial = facts.serial;
    line.vendor = facts.vendor;
    line.model = facts.model;
    line.size = drive.diskSize;
    line.image = image_;
    line.imageSize = imageFileSize_;
    line.result = result;
    line.status = std::move(status);
    line.rate = rate;
    line.md5 = digests.first;
    line.sha1 = digests.second;
    line.port = drive.usbPort;
    if (!drive.usbPort.empty()) line.slot = slotNames_.LabelOf(drive.usbPort);
    line.imageSha256 = identity_.sha256;
    Health(drive, facts, line);
    if (!record_.Append(line))
        printer_.Err("tarnwick-cli: Cannot write the record " + Printable(command_.report) + ": " + std::strerror(errno) +
                     ".\n");
    if (!database_) return line;
    // The row is in the database, or in the spool on the disk, before the
    // drive is counted.
    CopyRow row{NewRowKey(), line, station_};
    bool spooled = false;
    if (!database_->Commit(row, spooled))
        printer_.Err("tarnwick-cli: Cannot keep " + Label(drive) + "'s row in the database's spool " +
                     Printable(database_->Spool()) + ": " + std::strerror(errno) + ".\n");
    else if (spooled)
        LogWrite(LogNormal, "%s: its row waits in the spool for the database.", Label(drive).c_str());
    ShowNotices();
    return line;
}

void Station::End(int slot) {
    DriveRecord& drive = table_->records[slot];
    drive.workerThread.join();
    const std::pair<std::string, std::string> digests{drive.verifiedMd5, drive.verifiedSha1};
    const DriveStatus status = drive.status.load();
    const Slot& info = slots_[slot];
    std::string shown;
    RecordLine line;
    if (status == DriveStatus::Done) {
        const double rate = TransferRate(drive, ActionType::Write);
        line = Record(drive, info.facts, "Done", drive.statusText, Format(32, "%.1f", rate), digests);
        if (line.slow == "yes")
            LogWrite(LogNormal, "%s: a slow stick (%s MB/sec).", Label(drive).c_str(), line.rate.c_str());
        shown = Format(MessageCapacity, "%s Completed. Avg Throughput: %.1f MB/sec.", ActionName(ActionType::Write), rate);
        ++done_;
    } else {
        // Once the station has been stopped, a drive that did not end done
        // was stopped with it: an abort during its verification leaves the
        // write job's "Verify Failed", the status text tells which step.
        const bool aborted = status == DriveStatus::Aborted || stopped_;
        line = Record(drive, info.facts, aborted ? "Aborted" : "Failed", drive.statusText, {}, digests);
        shown = drive.statusText;
        ++(aborted ? aborted_ : failed_);
        if (!aborted) NoteFailedSlot(drive);
    }
    --running_;
    Tell(drive, info.facts,
         status == DriveStatus::Done ? "done" : status == DriveStatus::Aborted || stopped_ ? "aborted" : "failed", shown,
         &line);
    printer_.Out(Label(drive) + ": " + shown + "\n");
    slots_[slot] = {};
    drive.Clear();
}

void Station::Reap() {
    bool any = false;
    for (int slot = 0; slot < MaxDrives; ++slot) {
        if (!slots_[slot].busy || !table_->records[slot].workerFinished.load()) continue;
        End(slot);
        any = true;
    }
    if (any) Show(true);
}

void Station::Stop(int signal) {
    if (stopped_) {
        LogWrite(LogNormal, "Abortion in progress. Please wait...");
        return;
    }
    stopped_ = true;
    settle_.clear();
    recheck_ = false;
    LogWrite(LogNormal, "Stopping the station (%s): no further drive is taken.", strsignal(signal));
    if (database_) database_->Stopping();
    if (running_ > 0) BeginAbort(ActionType::Write);
}

// The count, and on a terminal a line for each running drive, redrawn in
// place; elsewhere the count when it changes and the running drives' lines
// every --interval seconds.
void Station::Show(bool changed) {
    const int64_t now = CounterNow();
    if (printer_.Live()) {
        if (!changed && now < nextPass_) return;
        nextPass_ = now + PassTicks;
        std::vector<std::string> block{Count()};
        for (int slot = 0; slot < MaxDrives; ++slot)
            if (slots_[slot].busy) block.push_back(ProgressLine(table_->records[slot], slotNames_));
        printer_.ShowBlock(std::move(block));
        return;
    }
    if (changed) printer_.Out(Count() + "\n");
    if (now < nextPlain_) return;
    nextPlain_ = now + static_cast<int64_t>(command_.interval) * counterFrequency;
    std::string text;
    for (int slot = 0; slot < MaxDrives; ++slot)
        if (slots_[slot].busy) text += ProgressLine(table_->records[slot], slotNames_) + "\n";
    if (!text.empty()) printer_.Out(text);
}

void Station::Tell(const DriveRecord& drive, const DriveFacts& facts, const std::string& phase,
                   const std::string& status, const RecordLine* health) {
    if (!feed_ && !line_) return;
    const std::string slot = drive.usbPort.empty() ? std::string() : slotNames_.LabelOf(drive.usbPort);
    Json event = DriveEvent(drive, ActionType::Write, {phase, status, facts.serial, slot});
    auto number = [](const std::string& text) { return text.empty() ? Json() : Json(std::strtod(text.c_str(), nullptr)); };
    event["link_mbps"] = number(facts.linkSpeed);
    if (health) {
        event["read_rate"] = number(health->readRate);
        event["slow"] = health->slow.empty() ? Json() : Json(health->slow == "yes");
    }
    if (line_) {
        const uint64_t total = event["total"].get<uint64_t>();
        line_->Publish({drive.usbPort.empty() ? drive.devicePath : drive.usbPort, slot, facts.serial, phase,
                        total ? 100.0 * static_cast<double>(event["bytes"].get<uint64_t>()) / static_cast<double>(total) : 0.0,
                        event["rate"].is_number() ? event["rate"].get<double>() : -1.0, status});
    }
    if (feed_) feed_->Publish(event);
}

// The read back's rate, the link's speed, the capacity check's outcome and
// whether the write was slow: against --slow-below, else a third of the
// median of the station's last sticks (once there are three).
void Station::Health(const DriveRecord& drive, const DriveFacts& facts, RecordLine& line) const {
    line.linkSpeed = facts.linkSpeed;
    line.capacity = CapacityWord(drive.capacity.load());
    if (line.result != "Done") return;
    const int64_t verifyStart = drive.verifyStartTime.load();
    const int64_t now = CounterNow();
    if (drive.verifyAfter && verifyStart > 0 && now > verifyStart)
        line.readRate = Format(32, "%.1f", static_cast<double>(drive.driveBytes.load()) / MiB /
                                               (static_cast<double>(now - verifyStart) / static_cast<double>(counterFrequency)));
    const std::vector<double>& recent = record_.RecentRates();
    const double threshold = command_.slowBelow > 0 ? command_.slowBelow : recent.size() >= 3 ? Median(recent) / 3 : 0;
    if (threshold > 0 && !line.rate.empty()) line.slow = std::strtod(line.rate.c_str(), nullptr) < threshold ? "yes" : "no";
}

// Each running drive's event when its phase changed, and every --interval
// seconds while it works; a drive that ended is told by End.
void Station::TellProgress() {
    if (!feed_ && !line_) return;
    const int64_t now = CounterNow();
    for (int slot = 0; slot < MaxDrives; ++slot) {
        Slot& info = slots_[slot];
        if (!info.busy) continue;
        const DriveRecord& drive = table_->records[slot];
        const std::string phase = PhaseOf(drive.status.load());
        if (phase == "done" || phase == "failed" || phase == "aborted") continue;
        if (phase == info.phase && now < info.nextEvent) continue;
        info.phase = phase;
        info.nextEvent = now + static_cast<int64_t>(command_.interval) * counterFrequency;
        Tell(drive, info.facts, phase, ProgressText(drive));
    }
}

void Station::TellCount() {
    if (!feed_) return;
    Json count = {{"event", "count"},
                  {"done", done_},
                  {"copies", command_.copies ? Json(command_.copies) : Json()},
                  {"failed", failed_},
                  {"aborted", aborted_},
                  {"skipped", skipped_},
                  {"running", running_}};
    if (count == count_) return;
    count_ = count;
    feed_->Publish(count);
}

int Station::Run() {
    currentAction = ActionType::Write;
    if (std::string problem = Prepare(); !problem.empty()) return Refuse(problem);
    if (!command_.yes && ::isatty(STDIN_FILENO) != 1)
        return Refuse("No terminal to ask the questions of this run on: nothing was written. "
                      "Give --yes to answer them all with yes.");
    if (!Confirm()) return ExitUsage;

    // From here on the drives there are left alone; what arrives is written.
    Discover();
    NoteKnownDisks();
    for (const DriveRecord& drive : driveTable.records)
        if (drive.InUse())
            printer_.Out("Left alone (plugged in before the station started): " + DriveText(drive) + "\n");
    confirmed = true;
    runState = RunState::Running;
    LogWrite(LogNormal, "Station ready: writing %s to every USB drive plugged in (%s events).",
             Printable(image_).c_str(), platform::DriveEventSource());
    nextPlain_ = CounterNow() + static_cast<int64_t>(command_.interval) * counterFrequency;
    started_ = CounterNow();
    if (feed_) {
        const std::string sha256 = command_.sha256.empty() ? identity_.sha256 : command_.sha256;
        feed_->Publish({{"event", "run"},
                        {"action", "write"},
                        {"image", ImageName(image_)},
                        {"sha256", sha256.empty() ? Json() : Json(sha256)},
                        {"drives", Json::array()},
                        {"station", !station_.empty()           ? Json(station_)
                                    : !command_.station.empty() ? Json(command_.station)
                                                                : Json()},
                        {"copies", command_.copies ? Json(command_.copies) : Json()}});
    }
    TellCount();
    Show(true);

    for (;;) {
        int timeout = LongestWaitMs;
        const int64_t now = CounterNow();
        for (const auto& [disk, when] : settle_)
            timeout = std::min<int64_t>(timeout, std::max<int64_t>(0, (when - now + 999999) / 1000000));
        pollfd fds[2] = {{events_.Fd(), POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        Reap();  // drives that ended before a stop signal are recorded as they ended
        if (fds[1].revents & POLLIN) {
            unsigned char signal = 0;
            while (::read(signalPipe[0], &signal, 1) == 1) Stop(signal);
        }
        if (fds[0].revents & POLLIN) ReadEvents();
        if (TakingDrives()) TakeArrivals();
        if (database_) database_->Tend();
        ShowNotices();
        TellProgress();
        TellCount();
        if (!TakingDrives() && running_ == 0) break;
        Show(false);
    }
    if (feed_) {
        Json end = EndEvent(done_, failed_, aborted_, started_);
        end["skipped"] = skipped_;
        end["stopped"] = stopped_;
        feed_->Publish(end);
    }
    if (page_) page_->Stop();
    if (line_) line_->Close();

    printer_.EndBlock();
    runState = RunState::Idle;
    const std::string count = Count();
    printer_.Out((stopped_ ? "Station stopped: " : "Station done: ") + count + "\n");
    if (database_) {
        database_->Close();
        ShowNotices();
    }
    return stopped_ || failed_ > 0 || aborted_ > 0 ? ExitFailed : ExitDone;
}

}  // namespace

std::string CountText(unsigned done, unsigned copies, unsigned failed, unsigned aborted, unsigned running,
                      const std::vector<std::string>& failedSlots) {
    std::string text = copies ? Format(64, "%u of %u copies done", done, copies) : Format(64, "%u copies done", done);
    text += Format(64, ", %u failed", failed);
    for (size_t i = 0; i < failedSlots.size(); ++i) {
        text += i == 0 ? (failedSlots.size() == 1 ? ": slot " : ": slots ") : i + 1 == failedSlots.size() ? " and " : ", ";
        text += failedSlots[i];
    }
    if (aborted) text += Format(64, ", %u aborted", aborted);
    return text + Format(64, ", %u running", running);
}

int RunStation(const Command& command, Printer& printer) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        printer.Err(std::string("tarnwick-cli: ") + std::strerror(errno) + "\n");
        return ExitFailed;
    }
    try {
        std::thread(SignalThread).detach();
    } catch (const std::system_error& failure) {
        printer.Err("tarnwick-cli: Cannot start the thread that takes the stop signals: " + failure.code().message() +
                    ". Nothing was written.\n");
        return ExitFailed;
    }

    Station station(command, printer);
    SetLogPane([&station](const std::string& line) { station.LogLine(line); });
    const int status = station.Run();
    SetLogPane({});
    return status;
}

}  // namespace tarnwick::cli
