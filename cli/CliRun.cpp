#include "cli/CliRun.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ProgramFolder.h"
#include "cli/CliCommand.h"
#include "cli/DriveList.h"
#include "cli/DriveNames.h"
#include "cli/JsonView.h"
#include "cli/Line.h"
#include "cli/Printer.h"
#include "cli/Questions.h"
#include "cli/Station.h"
#include "cli/TerminalView.h"
#include "common/ActionTable.h"
#include "common/Text.h"
#include "drives/Discovery.h"
#include "drives/DriveText.h"
#include "image/ImageSource.h"
#include "image/remote/Download.h"
#include "jobs/fetch/WebFetcher.h"
#include "log/Log.h"
#include "run/RunAbort.h"
#include "run/RunChecks.h"
#include "run/RunConfirm.h"
#include "run/RunStart.h"

namespace tarnwick::cli {

namespace {

// Where a run stands, for the signal thread.
enum class Phase : int { Asking, Running, Ended };
std::atomic<Phase> phase{Phase::Asking};
std::atomic<bool> interrupted{false};

}  // namespace

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

namespace {

// Takes the stop signals for the whole process. Before the run nothing has
// been written: the program ends at once. During it the first signal asks
// for the abort as the window's Abort does (the workers stop between
// blocks, a write puts the image's first block back); later ones change
// nothing, so that no drive is left half-restored.
void SignalThread(ActionType action) {
    const sigset_t set = StopSignals();
    unsigned count = 0;
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        const Phase now = phase.load();
        if (now == Phase::Ended) continue;
        if (now == Phase::Asking) {
            LogWrite(LogNormal, "Interrupted (%s) before the run started: nothing was written.", strsignal(signal));
            _exit(ExitFailed);
        }
        interrupted = true;
        if (const char* refusal = AbortRefusal(action)) {
            LogText(LogNormal, refusal);
            continue;
        }
        if (++count > 1) {
            LogWrite(LogNormal, "Abortion in progress. Please wait...");
            continue;
        }
        // The monitor sets Running once its lines exist; an abort asked for
        // before that waits for it.
        while (!WaitForRunEvent(std::chrono::milliseconds(500), [] {
            return runState.load() != RunState::Idle || phase.load() == Phase::Ended;
        })) {
        }
        BeginAbort(action);
    }
}

// A refusal before anything happens: logged at level 1 (standard error and
// the log file), nothing touched.
int Refuse(const std::string& text) {
    LogText(LogNormal, text);
    return ExitUsage;
}

// The image a write reads must be there to be read.
std::string UnreadableImage(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "Cannot open image file " + Printable(path) + ": " + std::strerror(errno) + ".";
    ::close(fd);
    return {};
}

int Run(const Command& command, Printer& printer) {
    const ActionType action = ActionOf(command.verb);
    currentAction = action;
    std::thread(SignalThread, action).detach();

    SlotNames slots;
    if (command.verb == Verb::List && !command.slots.empty())
        if (std::string problem = slots.Read(command.slots); !problem.empty()) return Refuse(problem);
    DiscoverDrives();
    if (command.verb == Verb::List) {
        printer.Out(command.json ? DriveListJson(driveTable, slots) : DriveListText(driveTable, slots));
        return ExitDone;
    }

    if (std::string problem = SelectNamedDrives(driveTable, command.drives, command.all); !problem.empty())
        return Refuse(problem);
    std::string imagePath = command.image;
    if (!imagePath.empty() && !IsImageUrl(imagePath))
        imagePath = std::filesystem::absolute(imagePath).lexically_normal().string();
    if (std::string problem = ImagePathProblem(action, imagePath, driveTable); !problem.empty())
        return Refuse(problem);
    if (action == ActionType::Write && !IsImageUrl(imagePath))
        if (std::string problem = UnreadableImage(imagePath); !problem.empty()) return Refuse(problem);
    if (!command.yes && ::isatty(STDIN_FILENO) != 1)
        return Refuse("No terminal to ask the questions of this run on: nothing was written. "
                      "Give --yes to answer them all with yes.");

    ConfirmCalls calls;
    calls.driveText = [](const DriveRecord& drive) { return DriveText(drive); };
    calls.askDrive = [&](const std::string& question) {
        return command.yes ? static_cast<int>(AnswerYes) : AskAboutDrive(printer, question);
    };
    calls.overwrite = [&](const std::string& question) {
        if (command.overwrite) return true;
        if (!command.yes) return AskYesNo(printer, question);
        printer.Err("tarnwick-cli: " + question.substr(0, question.find("\n\n")) +
                    "\nNothing was created: with --yes an existing file is replaced only when --overwrite is "
                    "given.\n");
        return false;
    };
    calls.finalWarning = [&](const std::string& text) { return command.yes || AskYesNo(printer, text); };
    const unsigned count = ConfirmRun(driveTable, action, imagePath, calls);
    if (count == 0) return ExitUsage;
    std::unique_ptr<EventFeed> feed;
    if (command.json) {
        feed = std::make_unique<EventFeed>([&printer](const std::string& line) { printer.JsonLine(line); });
        Json drives = Json::array();
        for (const DriveRecord& drive : driveTable.records)
            if (drive.selected && drive.InUse())
                drives.push_back({{"disk", drive.diskNumber},
                                  {"device", drive.devicePath},
                                  {"serial", drive.serialNumber.empty() ? Json() : Json(drive.serialNumber)},
                                  {"port", drive.usbPort.empty() ? Json() : Json(drive.usbPort)},
                                  {"size", drive.diskSize}});
        feed->Publish({{"event", "run"},
                       {"action", ActionWord(action)},
                       {"image", imagePath.empty() ? Json() : Json(ImageName(imagePath))},
                       {"sha256", command.sha256.empty() ? Json() : Json(command.sha256)},
                       {"drives", drives}});
    }
    LogWrite(LogDebug, "%u Drives selected for Imaging.", count);

    JobOptions options;
    options.action = action;
    options.imagePath = imagePath;
    options.verify = command.verify;
    options.extend = command.extend;
    options.bootOnly = command.bootOnly;
    options.checkCapacity = command.checkCapacity;
    options.useBlockMap = command.useBlockMap;
    options.requireSignedBmap = command.requireSignedBmap;
    options.plainImage = command.plain;
    options.sha256 = command.sha256;
    options.fetcher = MakeWebFetcher();
    // Every question of a run is asked before it starts: a drive still busy
    // once its file systems have been waited for is shut down only with
    // --yes, else it fails with what holds it.
    options.takeBusyDrive = [yes = command.yes](const std::string&) { return yes; };
    remote::UseNetrc(command.netrc);
    auto showError = [&](const std::string& text) { printer.Err("tarnwick-cli: " + text + "\n"); };
    auto askSmallDrive = [&](const std::string& question) { return command.yes || AskYesNo(printer, question); };
    StartJobs(driveTable, options, askSmallDrive, showError);
    refreshNeeded = true;
    phase = Phase::Running;

    bool failed = true;
    const int64_t start = CounterNow();
    bool ended = false;  // the end event was told
    if (runState.load() != RunState::StartFailed) {
        std::thread monitor;
        if (feed) {
            JsonView view(*feed, printer, driveTable, action, command.interval);
            if (StartMonitor(monitor, driveTable, count, options.bootOnly, view, showError)) {
                monitor.join();
                failed = view.Failed();
                ended = true;
            }
        } else {
            TerminalView view(printer, driveTable, action, options.bootOnly, command.interval);
            if (StartMonitor(monitor, driveTable, count, options.bootOnly, view, showError)) {
                monitor.join();
                failed = view.Failed();
            }
        }
    }
    if (feed && !ended) {
        // No monitor: every selected drive failed with the run's start.
        unsigned drives = 0;
        for (const DriveRecord& drive : driveTable.records) {
            if (!drive.selected || !drive.InUse()) continue;
            ++drives;
            feed->Publish(DriveEvent(drive, action, {"failed", drive.statusText.empty() ? "Imaging Failed!" : drive.statusText, {}, {}}));
        }
        feed->Publish(EndEvent(0, drives, 0, start));
    }
    if (runState.load() == RunState::StartFailed) {
        printer.Out("Imaging Failed!\n");
        runState = RunState::Idle;
    }
    phase = Phase::Ended;
    return failed || interrupted ? ExitFailed : ExitDone;
}

}  // namespace

int RunCli(int argc, char** argv) {
    // Every thread started from here on inherits the mask: the signals
    // reach only the signal thread's sigwait.
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);  // a closed pipe must not end a run halfway

    Printer printer(STDOUT_FILENO, STDERR_FILENO);
    const Parsed parsed = ParseArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    const Command& command = parsed.command;
    if (!parsed.error.empty()) {
        printer.Err("tarnwick-cli: " + parsed.error + "\nTry 'tarnwick-cli --help'.\n");
        return ExitUsage;
    }
    if (command.version) {
        printer.Out(Format(ShortTextCapacity, "tarnwick-cli %d.%d.%d\n", ProgramVersion.major, ProgramVersion.minor,
                           ProgramVersion.build));
        return ExitDone;
    }
    if (command.help) {
        printer.Out(HelpText(command.verb));
        return ExitDone;
    }
    // The line's server reads the shared record only: no drive, no root.
    if (::geteuid() != 0 && command.verb != Verb::Line) {
        printer.Err("tarnwick-cli: raw access to the drives needs root rights. Run it as root, for instance with\n"
                    "    sudo tarnwick-cli ...\n");
        return ExitUsage;
    }

    programFolder = RunningProgramFolder();
    debugMode = command.debug ? 1 : 0;
    fileLogLevel = command.debug ? 2 : command.logFile ? 1 : 0;
    if (auto problem = InitLog()) printer.Err("tarnwick-cli: " + *problem + "\n");
    if (command.json && command.verb != Verb::List) printer.JsonOutput();
    if (command.verb == Verb::Station) return RunStation(command, printer);
    SetLogPane([&printer](const std::string& line) { printer.LogLine(line); });

    const int status = command.verb == Verb::Line ? RunLine(command, printer) : Run(command, printer);
    SetLogPane({});
    return status;
}

}  // namespace tarnwick::cli
