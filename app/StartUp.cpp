/*
 * Brings the program up, runs the window's event loop and takes things down in order. RunTarnwick
 * first resets the shared run state, then finds the program's folder, reads the options and opens
 * the log, since each later step uses the earlier ones. ChooseDriveAccess then decides between
 * direct access and the helper before the window is built. The window lives in an inner block, so
 * it is gone before the log pane is cleared.
 */
#include "app/StartUp.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QMessageBox>

#include "app/HelperLink.h"
#include "app/Icons.h"
#include "app/MainWindow.h"
#include "app/RunControl.h"
#include "common/ProcessState.h"
#include "common/Text.h"
#include "app/EndSignals.h"
#include "app/DriveHelper.h"
#include "run/RunAbort.h"
#include "image/remote/Download.h"
#include "log/Log.h"

namespace tarnwick {

// Returns 0 or an errno value, and sets folder only on success. A link to "/opt/app/run" gives
// "/opt/app", and one to "/run" gives "/" and not an empty string.
int ProgramFolderOf(const char* link, std::string& folder) {
    auto path = std::make_unique<char[]>(PATH_MAX);
    ssize_t n = ::readlink(link, path.get(), PATH_MAX);
    if (n < 0) return errno;
    // readlink cuts a long target silently and adds no terminating zero, so a full buffer is
    // treated as too long and the length n is used for the string.
    if (n >= PATH_MAX) return ENAMETOOLONG;  // cut
    std::string full(path.get(), static_cast<size_t>(n));
    size_t slash = full.rfind('/');
    if (slash == std::string::npos) return ENOENT;
    folder = full.substr(0, slash == 0 ? 1 : slash);
    return 0;
}

void ParseCommandLine(const std::vector<std::string>& arguments) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (strcasecmp(arguments[i].c_str(), "-l") == 0) {
            // Never lowers the level, so "-d -l" and "-l -d" both end at 2.
            if (fileLogLevel == 0) fileLogLevel = 1;
        } else if (strcasecmp(arguments[i].c_str(), "-d") == 0) {
            fileLogLevel = 2;
            debugMode = 1;
        }
    }
}

std::string DefaultToolSearchPath() {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    // The separator is added only after a non-empty PATH, so an unset one gives "/sbin:/usr/sbin"
    // with no empty first entry.
    if (!folders.empty()) folders += ":";
    return folders + "/sbin:/usr/sbin";
}

bool FormatToolsPresent(const std::string& searchPath) {
    size_t start = 0;
    // For "/bin::/sbin" the loop tries "/bin", skips the empty entry at 5, tries "/sbin", and
    // stops when start reaches 12, past the length of 11.
    while (start <= searchPath.size()) {
        size_t end = searchPath.find(':', start);
        if (end == std::string::npos) end = searchPath.size();
        std::string folder = searchPath.substr(start, end - start);
        if (!folder.empty()) {
            std::string tool = folder + "/mkntfs";
            if (::access(tool.c_str(), X_OK) == 0) return true;
        }
        start = end + 1;
    }
    return false;
}

namespace {

void ShowStartUpError(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    QMessageBox::critical(nullptr, "Tarnwick - Error", QString::fromStdString(text));
}

// The window reaches the drives itself only as root; as a user, through the
// helper started as root. TARNWICK_ELEVATE names the command that starts it
// in place of pkexec.
void ChooseDriveAccess(MainWindowSettings& settings) {
    if (::geteuid() == 0) return;
    // Set before the search, so without a helper the window still opens in helper mode, with no
    // command to start it.
    settings.throughHelper = true;
    const std::string helper = FindHelperProgram(programFolder);
    if (helper.empty()) {
        LogWrite(LogNormal, "The drive helper tarnwick-helper is neither beside the program (%s) nor in libexec/tarnwick.",
                 programFolder.c_str());
        return;
    }
    settings.helperCommand = HelperCommand(helper, std::getenv("TARNWICK_ELEVATE"));
}

}  // namespace

int RunTarnwick(int argc, char** argv) {
    // The arguments as given, before the toolkit takes its own options out.
    std::vector<std::string> arguments(argv, argv + argc);

    // Set here so that a second call in the same process doesn't inherit values from the first.
    debugMode = 0;
    runState = RunState::Idle;
    fileLogLevel = 0;
    // The window fetches web images as its own user: that user's ~/.netrc.
    remote::UseNetrc(true);

    std::unique_ptr<QApplication> ownApp;
    // An application object that already exists is used as it is. A new one keeps references to
    // argc and argv, which stay valid until this function returns.
    if (!QApplication::instance()) ownApp = std::make_unique<QApplication>(argc, argv);

    std::string folder;
    if (int error = ProgramFolderOf("/proc/self/exe", folder); error != 0) {
        std::string reason = FormatSystemError(error, nullptr, MessageCapacity);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
        ShowStartUpError(Format(MessageCapacity, "Exiting. Failed to program path. %s", reason.c_str()));
        return 1;
    }
    programFolder = folder;

    ParseCommandLine(arguments);

    // Comes after the options, which set the log level. A log that can't be opened is reported,
    // and the program goes on.
    if (auto problem = InitLog()) ShowStartUpError(*problem);

    int exitCode = 0;
    {
        MainWindowSettings settings;
        settings.keepChoices = true;
        ChooseDriveAccess(settings);
        MainWindow window(settings);
        window.setWindowIcon(UsbDriveIcon());
        // The first callback aborts without a question, unlike RequestAbort, but still respects an
        // action's refusal. The second also counts a helper start that is pending, when runState
        // alone may not show it.
        WatchEndSignals(
            &window,
            [] {
                if (driveHelper) return driveHelper->Abort();
                if (const char* refusal = AbortRefusal(currentAction.load())) return LogText(LogNormal, refusal);
                BeginAbort(currentAction.load());
            },
            [] { return runState.load() != RunState::Idle || (driveHelper && driveHelper->RunPending()); },
            [&window] { window.done(0); });
        window.show();
        exitCode = QApplication::exec();
        // The window closes only while no run is active; the monitor thread
        // of the last run may still be on its way out.
        EndRunControl();
    }
    SetLogPane({});
    return exitCode;
}

}  // namespace tarnwick
