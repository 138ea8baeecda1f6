#include "helper/HelperSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <climits>
#include <cstring>
#include <system_error>

#include "common/Text.h"
#include "drives/Discovery.h"
#include "helper/DriveMessages.h"
#include "helper/protocol/Messages.h"
#include "image/BlockMapSignature.h"
#include "image/ByteStream.h"
#include "image/ImageSource.h"
#include "jobs/write/ImageInput.h"
#include "log/Log.h"
#include "platform/linux/ToolProcess.h"
#include "run/RunAbort.h"
#include "run/RunChecks.h"
#include "run/RunStart.h"

namespace tarnwick::helper {

namespace {

// Every descriptor still held (a taken one is -1).
void CloseAll(std::vector<int>& descriptors) {
    for (int fd : descriptors)
        if (fd >= 0) ::close(fd);
    descriptors.clear();
}

// A descriptor the window may give as an image: open for reading (never
// O_PATH, which needs no read permission). Reopening it through /proc then
// reads nothing the user could not.
bool OpenForReading(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_PATH) != 0) return false;
    return (flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR;
}

// The most a handed text (a block map) may hold.
constexpr size_t HandedTextLimit = 64u << 20;

// The whole of a regular file handed as `fd`, read through the descriptor
// itself from its start; false with `problem` when it is not one or holds
// more than HandedTextLimit bytes.
bool ReadHandedText(int fd, std::string& text, std::string& problem) {
    struct stat info {};
    if (!OpenForReading(fd) || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = "is not a readable file";
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > HandedTextLimit) {
        problem = "is larger than 64 MiB";
        return false;
    }
    text.assign(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    text.resize(done);
    return true;
}

bool ActionNamed(const std::string& name, ActionType& action) {
    if (name == "write") action = ActionType::Write;
    else if (name == "create") action = ActionType::Create;
    else if (name == "zero") action = ActionType::Zero;
    else if (name == "reformat") action = ActionType::Reformat;
    else return false;
    return true;
}

// The run's keyring folder and whatever GnuPG left in it; its agent, when
// one was started for it, is stopped first.
void RemoveKeyring(const std::string& folder) {
    platform::ToolResult result;
    platform::RunTool({"gpgconf", "--homedir", folder, "--kill", "all"}, result);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace

std::string KeyringFolderBase() {
    const char* temporary = std::getenv("TMPDIR");
    return std::string(temporary && *temporary == '/' ? temporary : P_tmpdir) + "/tarnwick-keyring-";
}

void RemoveStaleKeyrings() {
    // A helper killed outright (SIGKILL, a crash) leaves its run's folder:
    // one named after a process that is no more, root's own and a real
    // folder, is removed by the next helper.
    const std::string base = KeyringFolderBase();
    const std::filesystem::path folder = std::filesystem::path(base).parent_path();
    const std::string prefix = std::filesystem::path(base).filename().string();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos ||
            rest.find_first_not_of("0123456789") != dash)
            continue;
        if (::kill(static_cast<pid_t>(std::stol(rest.substr(0, dash))), 0) == 0 || errno != ESRCH) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0) continue;
        RemoveKeyring(entry.path().string());
    }
}

// A burst of drive events becomes one drivesChanged, this long after its last.
constexpr std::chrono::milliseconds DriveSettle{500};

bool Session::NextFrame(Frame& frame) {
    std::unique_lock<std::mutex> lock(inboxMutex_);
    inboxChanged_.wait(lock, [this] { return !inbox_.empty() || readerEnded_; });
    if (inbox_.empty()) return false;
    frame = std::move(inbox_.front());
    inbox_.pop_front();
    return true;
}

void Session::ReadFrames() {
    for (;;) {
        Frame frame;
        std::string problem;
        Received received = Received::Closed;
        if (WaitForWindow()) received = ReceiveFrame(socket_, frame, problem);
        if (received == Received::Frame) {
            std::lock_guard<std::mutex> lock(inboxMutex_);
            // An abort during a run's set-up is acted on here: the session
            // thread is busy with that set-up (a download, a question).
            if (settingUp_ && frame.message.value("type", nlohmann::json()) == "abort") {
                CloseAll(frame.descriptors);
                AbandonSetUp("The run is aborted before it started: nothing was written.");
                continue;
            }
            if (inbox_.size() < MaxWaitingFrames) {
                inbox_.push_back(std::move(frame));
                inboxChanged_.notify_all();
                continue;
            }
            CloseAll(frame.descriptors);
            received = Received::Refused;
            problem = "more than " + std::to_string(MaxWaitingFrames) + " frames waiting";
        }
        Gone(received, problem);
        std::lock_guard<std::mutex> lock(inboxMutex_);
        if (settingUp_) AbandonSetUp("The window went away before the run started: nothing was written.");
        readerEnded_ = true;
        inboxChanged_.notify_all();
        return;
    }
}

void Session::AbandonSetUp(const char* line) {
    if (setUpAbandoned_) return;
    setUpAbandoned_ = true;
    LogText(LogNormal, line);
    // What the set-up waits for (a download, a server's answer) gives up
    // on Aborting; the workers waiting for the run leave.
    runState.Exchange(RunState::Idle, RunState::Aborting);
    inboxChanged_.notify_all();
}

int Session::Serve() {
    WatchDrives();
    try {
        reader_ = std::thread([this] { ReadFrames(); });
    } catch (const std::system_error& error) {
        LogText(LogNormal, FormatSystemError(error.code().value(), nullptr, ShortTextCapacity));
        std::fprintf(stderr, "tarnwick-helper: cannot start the reader of the window's messages.\n");
        return 2;
    }
    Frame frame;
    while (NextFrame(frame)) {
        try {
            Handle(frame);
        } catch (const nlohmann::json::exception& error) {
            CloseAll(frame.descriptors);
            Refuse(std::string("Refused a message of the window: ") + error.what());
        }
        // A run refused or ended at its start: drive events are told again.
        if (!running_) quiet_ = false;
    }
    EndRun();
    reader_.join();
    return refusedFrame_ ? 2 : 0;
}

void Session::Handle(Frame& frame) {
    const std::string type = frame.message.value("type", std::string());
    if (type == "run") return Run(frame);
    CloseAll(frame.descriptors);
    if (type == "list") return List();
    if (type == "abort") return Abort();
    if (type == "answer") return TakeAnswer(frame.message);
    if (type == "debug") {
        FieldReader fields(frame.message);
        bool on = false;
        fields.Read("on", on, true);
        if (!fields.Problem().empty()) return Refuse("Refused a message of the window: " + fields.Problem() + ".");
        return Debug(on);
    }
    // The type is not quoted: it is the peer's text, of any length.
    Refuse("Refused a message of the window: its type is not one the helper knows.");
}

void Session::Refuse(const std::string& text) {
    LogText(LogNormal, text);
    out_.Post({{"type", "error"}, {"text", text}});
}

void Session::Gone(Received why, const std::string& problem) {
    gone_ = true;
    if (why != Received::Refused) return;
    refusedFrame_ = true;
    LogWrite(LogNormal, "Refused %s from the window: the connection is closed.", problem.c_str());
    std::fprintf(stderr, "tarnwick-helper: refused %s: the connection is closed.\n", problem.c_str());
    ::shutdown(socket_, SHUT_RDWR);
}

void Session::WatchDrives() {
    if (events_.Open()) {
        LogWrite(LogDebug, "Watching drive changes (%s events).", platform::DriveEventSource());
        return;
    }
    LogWrite(LogNormal, "Drive changes are not watched (no %s event monitor: %s); refresh drives by hand.",
             platform::DriveEventSource(), std::strerror(errno));
}

bool Session::WaitForWindow() {
    for (;;) {
        pollfd ready[3] = {{socket_, POLLIN, 0}, {signals_, POLLIN, 0}, {events_.Fd(), POLLIN, 0}};
        const nfds_t count = events_.Watching() ? 3 : 2;
        int timeout = -1;
        if (changePending_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(settleAt_ - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        const int got = ::poll(ready, count, timeout);
        if (got < 0 && errno == EINTR) continue;
        // A failed poll: the read of the socket tells what is wrong.
        if (got < 0) return true;
        if (ready[1].revents != 0) {
            signalfd_siginfo signal {};
            const ssize_t n = ::read(signals_, &signal, sizeof signal);
            const char* name = n == static_cast<ssize_t>(sizeof signal) ? ::sigabbrev_np(static_cast<int>(signal.ssi_signo)) : nullptr;
            LogWrite(LogNormal, "The helper was told to end (SIG%s): it ends as when the window goes away.",
                     name ? name : "?");
            std::fprintf(stderr, "tarnwick-helper: told to end (SIG%s).\n", name ? name : "?");
            return false;
        }
        if (count == 3 && ready[2].revents != 0) ReadDriveEvents();
        if (changePending_ && std::chrono::steady_clock::now() >= settleAt_) {
            changePending_ = false;
            if (!quiet_) out_.Post({{"type", "drivesChanged"}});
        }
        if (ready[0].revents != 0) return true;
    }
}

void Session::ReadDriveEvents() {
    // The socket does not block: read until it is empty.
    platform::DriveEvent event;
    while (events_.Next(event)) {
        if (event.action != "add" && event.action != "remove" && event.action != "change") continue;
        if (!platform::DriveEventMatters(event.devPath, event.devType)) continue;
        // The drives of a run stay as they are; the window lists them again after it.
        LogWrite(LogDebug, "Drive event (%s): %s %s%s", platform::DriveEventSource(), event.action.c_str(),
                 event.devNode.c_str(), quiet_ ? " (during a run: not told)" : "");
        if (quiet_) continue;
        changePending_ = true;
        settleAt_ = std::chrono::steady_clock::now() + DriveSettle;
    }
}

void Session::Debug(bool on) {
    debugWanted_ = on;
    ApplyDebug();
}

void Session::ApplyDebug() {
    if (running_) return;
    JoinRun();
    debugMode = debugWanted_ ? 1 : 0;
}

void Session::List() {
    if (running_) return Refuse("A run is active: the drives are listed again once it has ended.");
    ApplyDebug();
    DiscoverDrives();
    listed_ = true;
    out_.Post(DriveListMessage(driveTable));
}

namespace {

// The run a message asks for, as options; the refusal when it cannot be
// run. A write's image must be the one descriptor beside the frame; a
// create's target, its block map, its log and a write's block map are
// opened by their paths with the user's rights (UserFiles).
std::string ReadRun(const nlohmann::json& message, std::vector<int>& descriptors, JobOptions& options) {
    FieldReader fields(message);
    std::string action;
    fields.Read("action", action, true, 16);
    fields.Read("verify", options.verify);
    fields.Read("extend", options.extend);
    fields.Read("bootOnly", options.bootOnly);
    fields.Read("checkCapacity", options.checkCapacity);
    fields.Read("useBlockMap", options.useBlockMap);
    fields.Read("requireSignedBmap", options.requireSignedBmap);
    fields.Read("plainImage", options.plainImage);
    std::string imagePath, sha256, mapName;
    bool keyring = false, withMap = false;
    uint64_t size = 0;
    fields.Read("imagePath", imagePath, false, PATH_MAX);
    fields.Read("sha256", sha256, false, 64);
    fields.Read("keyring", keyring);
    fields.Read("blockMap", withMap);
    fields.Read("blockMapName", mapName, false, PATH_MAX);
    const bool sized = message.contains("size");
    fields.Read("size", size);
    if (!fields.Problem().empty()) return "Refused a run: " + fields.Problem() + ": nothing was opened.";
    if (!ActionNamed(action, options.action)) return "Refused a run of an unknown action: nothing was opened.";
    if (options.action == ActionType::Write || options.action == ActionType::Create) options.imagePath = imagePath;
    // The helper's own folder means nothing to the user: a path is whole.
    if (!options.imagePath.empty() && options.imagePath.front() != '/' &&
        !(options.action == ActionType::Write && IsImageUrl(options.imagePath)))
        return "Refused a run whose image path is not absolute: nothing was opened.";
    if (options.action == ActionType::Create && options.imagePath.empty())
        return "Refused a create without its target: nothing was opened.";
    if (options.action != ActionType::Write)
        return descriptors.empty() ? std::string() : "Refused a run with descriptors it does not read: nothing was opened.";
    options.sha256 = sha256;
    for (char& c : options.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!options.sha256.empty() && !IsSha256Hex(options.sha256))
        return "Refused a write whose SHA-256 is not 64 hexadecimal digits: nothing was opened.";
    // The image (a file, or the stream of an address the window fetches);
    // then, when `keyring` says so, the user's public keys; then, when
    // `blockMap` says so, the map the window found beside the address.
    const bool address = IsImageUrl(options.imagePath);
    const size_t expected = 1 + (keyring ? 1 : 0) + (withMap ? 1 : 0);
    if (options.imagePath.empty() || descriptors.size() != expected)
        return "Refused a write without its image given as one open descriptor: nothing was opened.";
    struct stat info {};
    // The helper reaches no network: the window fetches an address with its
    // user's rights and hands the bytes over a socket, or the file of its
    // cache, and the map it found beside the address.
    if (address && (::fstat(descriptors[0], &info) != 0 || !S_ISSOCK(info.st_mode)))
        return "Refused a write from an address without its stream: the helper fetches nothing itself.";
    if (address || withMap) {
        auto handed = std::make_shared<HandedImage>();
        if (withMap) {
            std::string problem;
            if (!ReadHandedText(descriptors.back(), handed->mapText, problem))
                return "Refused a write whose block map " + problem + ": nothing was opened.";
            handed->mapName = mapName.empty() ? "from the window" : Printable(mapName);
            ::close(descriptors.back());
            descriptors.back() = -1;
        }
        if (address) {
            handed->stream =
                std::make_unique<HandedStream>(descriptors[0], sized ? std::optional<uint64_t>(size) : std::nullopt);
            descriptors[0] = -1;
        }
        options.handed = std::move(handed);
        if (address) return {};
    }
    if (!OpenForReading(descriptors[0]))
        return "Refused a write whose image descriptor is not open for reading: nothing was opened.";
    if (::fstat(descriptors[0], &info) != 0 || !S_ISREG(info.st_mode)) return SpecialFileProblem(options.imagePath);
    return {};
}

unsigned SelectedCount(const DriveTable& table) {
    unsigned count = 0;
    for (const DriveRecord& drive : table.records) count += drive.selected && drive.InUse() ? 1 : 0;
    return count;
}

}  // namespace

void Session::Run(Frame& frame) {
    // Closed on every refusal (and by Serve when a field throws); a write's
    // image is taken once the run is accepted.
    std::vector<int>& descriptors = frame.descriptors;
    auto refuse = [&](const std::string& text) {
        CloseAll(descriptors);
        Refuse(text);
    };
    if (running_) return refuse("A run is active: no other run starts until it has ended.");
    // Until its runEnded, drive events are not told (Serve lifts it again
    // when the run does not start).
    quiet_ = true;
    ApplyDebug();
    if (!listed_) return refuse("Refused: no drives were listed for this run. Refresh drives.");
    JobOptions options;
    if (std::string problem = ReadRun(frame.message, descriptors, options); !problem.empty()) return refuse(problem);
    if (std::string problem = SelectListedDrives(driveTable, frame.message.value("drives", nlohmann::json()));
        !problem.empty())
        return refuse(problem);
    if (options.action == ActionType::Write && IsImageUrl(options.imagePath)) {
        // What is left beside the stream and the map: the user's keys, if given.
        int keys = -1;
        for (int& fd : descriptors)
            if (fd >= 0) std::swap(keys, fd);
        if (std::string problem = TakeKeyring(keys); !problem.empty()) return refuse(problem);
        descriptors.clear();
        if (std::string problem = ImagePathProblem(options.action, options.imagePath, driveTable); !problem.empty()) {
            JoinRun();
            return Refuse(problem);
        }
    } else if (options.action == ActionType::Write) {
        if (std::string problem = TakeKeyring(descriptors.size() > 1 ? descriptors[1] : -1); !problem.empty())
            return refuse(problem);
        image_ = descriptors[0];
        descriptors.clear();
        GiveImageDescriptor(options.imagePath, image_);
        // Checked on what the job will read: the descriptor's file.
        if (std::string problem = ImagePathProblem(options.action, ImageOpenPath(options.imagePath), driveTable);
            !problem.empty()) {
            JoinRun();
            return Refuse(problem);
        }
    }
    // The target as the user named it, looked at with the user's rights.
    if (options.action == ActionType::Create)
        if (std::string problem = ImagePathProblem(options.action, options.imagePath, driveTable); !problem.empty())
            return Refuse(problem);
    StartRun(options);
}

std::string Session::TakeKeyring(int keys) {
    // A map's signature is checked against the user's keys, never root's
    // keyring: a folder of the run's own, empty when the window sent none.
    keyring_ = KeyringFolderBase() + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(keyring_.data())) {
        keyring_.clear();
        return "Refused a write: no folder for the user's public keys could be made: nothing was opened.";
    }
    SetSignatureKeyringHome(keyring_);
    if (keys < 0) return {};
    std::string error;
    struct stat info {};
    const bool readable = OpenForReading(keys) && ::fstat(keys, &info) == 0 && S_ISREG(info.st_mode) &&
                          ::lseek(keys, 0, SEEK_SET) == 0;
    const bool imported = readable && ImportPublicKeys(keyring_, keys, error);
    ::close(keys);
    if (!imported) LogWrite(LogNormal, "The user's public keys were not taken (%s): signed block maps are refused.",
                            readable ? error.c_str() : "not a readable file");
    return {};
}

void Session::StartRun(const JobOptions& options) {
    const unsigned count = SelectedCount(driveTable);
    LogWrite(LogDebug, "%u Drives selected for Imaging.", count);
    action_ = options.action;
    currentAction = options.action;
    auto showError = [this](const std::string& text) { out_.Post({{"type", "errorBox"}, {"text", text}}); };
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        settingUp_ = true;
        setUpAbandoned_ = false;
        if (readerEnded_) AbandonSetUp("The window went away before the run started: nothing was written.");
        // An abort that came while the run's message was read stops it now.
        for (auto frame = inbox_.begin(); frame != inbox_.end();) {
            if (frame->message.value("type", nlohmann::json()) != "abort") {
                ++frame;
                continue;
            }
            CloseAll(frame->descriptors);
            frame = inbox_.erase(frame);
            AbandonSetUp("The run is aborted before it started: nothing was written.");
        }
    }
    JobOptions asking = options;
    asking.takeBusyDrive = [this](const std::string& text) { return AskDuringRun(text); };
    StartJobs(driveTable, asking, [this](const std::string& text) { return Ask(text); }, showError);
    bool abandoned = false;
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        settingUp_ = false;
        abandoned = setUpAbandoned_;
    }
    // The identities just used are not offered again: a new run needs a new list.
    refreshNeeded = true;
    listed_ = false;
    const bool stop = gone_ || abandoned;
    if (stop && runState.load() != RunState::StartFailed) ReleaseWaitingWorkers(driveTable);
    if (stop || runState.load() == RunState::StartFailed) {
        runState = RunState::Idle;
        out_.Post({{"type", "runEnded"}, {"failed", true}, {"started", false}});
        return JoinRun();
    }
    view_ = std::make_unique<HelperView>(out_);
    running_ = true;
    if (!StartMonitor(monitor_, driveTable, count, options.bootOnly, *view_, showError)) {
        running_ = false;
        runState = RunState::Idle;
        out_.Post({{"type", "runEnded"}, {"failed", true}, {"started", false}});
        return JoinRun();
    }
    auto waitForTheEnd = [this] {
        monitor_.join();
        const bool failed = view_->Failed();
        running_ = false;
        out_.Post({{"type", "runEnded"}, {"failed", failed}, {"started", true}});
        quiet_ = false;
    };
    try {
        waiter_ = std::thread(waitForTheEnd);
    } catch (const std::system_error& error) {
        // No thread to wait for the run: it is aborted (a write's first
        // blocks put back) and waited for here.
        LogText(LogNormal, FormatSystemError(error.code().value(), nullptr, ShortTextCapacity));
        LogWrite(LogNormal, "The helper cannot wait for the run on a thread of its own: the run is aborted.");
        if (!AbortRefusal(action_)) {
            WaitUntilRunning();
            BeginAbort(action_);
        }
        waitForTheEnd();
    }
}

bool Session::Ask(const std::string& text) {
    out_.Post({{"type", "question"}, {"text", text}});
    std::unique_lock<std::mutex> lock(inboxMutex_);
    for (;;) {
        inboxChanged_.wait(lock, [this] { return !inbox_.empty() || readerEnded_ || setUpAbandoned_; });
        // An abort answers No to this question and every later one.
        if (setUpAbandoned_ || inbox_.empty()) return false;
        Frame frame = std::move(inbox_.front());
        inbox_.pop_front();
        lock.unlock();
        CloseAll(frame.descriptors);
        const nlohmann::json& message = frame.message;
        if (message.value("type", nlohmann::json()) == "answer") {
            const nlohmann::json yes = message.value("yes", nlohmann::json());
            return yes.is_boolean() && yes.get<bool>();
        }
        Refuse("The helper waits for the answer to its question; the message is ignored.");
        lock.lock();
    }
}

bool Session::AskDuringRun(const std::string& text) {
    std::lock_guard<std::mutex> one(runQuestion_);
    std::unique_lock<std::mutex> lock(inboxMutex_);
    if (readerEnded_ || runState.load() == RunState::Aborting) return false;
    runAsking_ = true;
    runAnswer_.reset();
    out_.Post({{"type", "question"}, {"text", text}});
    // An abort is looked for between short waits: it does not come through
    // the inbox to this thread.
    while (!runAnswer_ && !readerEnded_ && runState.load() != RunState::Aborting)
        inboxChanged_.wait_for(lock, std::chrono::milliseconds(200));
    runAsking_ = false;
    if (!runAnswer_) ++answersDue_;
    return runAnswer_.value_or(false);
}

void Session::TakeAnswer(const nlohmann::json& message) {
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        if (answersDue_ > 0) {
            // The window's answer to a question an abort gave up on.
            --answersDue_;
            return;
        }
        if (runAsking_ && !runAnswer_) {
            const nlohmann::json yes = message.value("yes", nlohmann::json());
            runAnswer_ = yes.is_boolean() && yes.get<bool>();
            inboxChanged_.notify_all();
            return;
        }
    }
    Refuse("No question waits for an answer; the message is ignored.");
}

void Session::WaitUntilRunning() {
    // The monitor sets Running once its lines exist; an abort asked for
    // before that waits for it.
    while (!WaitForRunEvent(std::chrono::milliseconds(500),
                            [this] { return runState.load() != RunState::Idle || !running_; })) {
    }
}

void Session::Abort() {
    if (!running_) return Refuse("No run to abort.");
    if (const char* refusal = AbortRefusal(action_)) {
        LogText(LogNormal, refusal);
        return;
    }
    WaitUntilRunning();
    BeginAbort(action_);
}

void Session::EndRun() {
    if (running_) {
        if (AbortRefusal(action_)) {
            LogWrite(LogNormal, "The window went away: the helper ends once the run has ended.");
        } else {
            WaitUntilRunning();
            BeginAbort(action_);
            LogWrite(LogNormal, "The window went away: the run is aborted.");
        }
        std::fprintf(stderr, "tarnwick-helper: the connection closed during a run; it is ended as Abort ends it.\n");
    }
    JoinRun();
}

void Session::JoinRun() {
    if (waiter_.joinable()) waiter_.join();
    view_.reset();
    GiveImageDescriptor({}, -1);
    if (!keyring_.empty()) {
        SetSignatureKeyringHome({});
        RemoveKeyring(keyring_);
        keyring_.clear();
    }
    if (image_ >= 0) ::close(image_);
    image_ = -1;
}

}  // namespace tarnwick::helper
