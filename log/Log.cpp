#include "log/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>

#include "common/ProcessState.h"
#include "common/ProgramFolder.h"
#include "common/Text.h"

namespace tarnwick {

namespace {

constexpr size_t TextCapacity = 1024;  // 1023 characters of text
constexpr const char* LogFileName = "Tarnwick.log";

std::mutex logMutex;
std::string logFilePath;
// The log file, opened once at start-up and kept: a name that is swapped
// for a link or a pipe later is never followed.
int logFile = -1;
std::chrono::steady_clock::time_point logStart = std::chrono::steady_clock::now();
LogPaneSink pane;

}  // namespace

std::string ProgramCommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    for (char& c : raw)
        if (c == '\0') c = ' ';
    return raw;
}

namespace {

std::string LocalDateTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%m/%d/%y %H:%M:%S", &local);
    return text;
}

// Opens the log file for appending and empties it: only a regular file of
// one name (no symbolic link, no hard link to another file, no pipe or
// device) is ever opened or emptied. -1 when that is not possible.
int OpenEmptyLog(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

// The place of the log when the program folder cannot be written: the
// system's log folder for root, the user's state folder otherwise. Never a
// world-writable folder.
std::string FallbackFolder() {
    if (::geteuid() == 0) {
        ::mkdir("/var/log/tarnwick", 0750);
        return "/var/log/tarnwick";
    }
    std::string base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        base = std::string(home) + "/.local/state";
        ::mkdir((std::string(home) + "/.local").c_str(), 0700);
    } else {
        return {};
    }
    ::mkdir(base.c_str(), 0700);
    ::mkdir((base + "/tarnwick").c_str(), 0700);
    return base + "/tarnwick";
}

bool IsSystemProgramFolder(const std::string& folder) {
    for (const char* system : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/bin", "/sbin"})
        if (folder == system) return true;
    return false;
}

std::string WithLineEnd(std::string text) {
    if (text.empty() || text.back() != '\n') {
        text += "\r\n";
    } else if (text.find("\r\n") == std::string::npos) {
        text.pop_back();
        text += "\r\n";
    }
    return text;
}

void WriteLine(int level, std::string text) {
    float seconds =
        std::chrono::duration<float>(std::chrono::steady_clock::now() - logStart).count();
    std::string prefix = Format(32, "%0.2fs - ", static_cast<double>(seconds));
    text = WithLineEnd(CutToFit(std::move(text), TextCapacity));

    std::lock_guard<std::mutex> lock(logMutex);
    if ((level <= 1 || debugMode) && pane) {
        std::string line = prefix + text;
        // The pane shows lines, not CR LF pairs.
        std::string shown;
        shown.reserve(line.size());
        for (char c : line)
            if (c != '\r') shown.push_back(c);
        if (!shown.empty() && shown.back() == '\n') shown.pop_back();
        pane(shown);
    }
    if (level >= 1 && fileLogLevel >= level && logFile >= 0) {
        // One write per line: the line is in the file as soon as it is told.
        std::string line = prefix + (level == 2 ? "DEBUG: " : "") + text;
        for (size_t at = 0; at < line.size();) {
            ssize_t n = ::write(logFile, line.data() + at, line.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    }
}

}  // namespace

std::optional<std::string> InitLog() {
    logStart = std::chrono::steady_clock::now();
    std::optional<std::string> problem;
    {
        std::lock_guard<std::mutex> lock(logMutex);
        logFilePath.clear();
        if (logFile >= 0) ::close(logFile);
        logFile = -1;
    }
    if (fileLogLevel > 0) {
        const std::string folder = programFolder.empty() ? RunningProgramFolder() : programFolder;
        if (folder.empty()) {
            problem = "File logging has been disabled. Tarnwick is unable to determine a suitable logfile path.";
            fileLogLevel = 0;
        } else {
            std::string path = folder + "/" + LogFileName;
            // An installed program's folder is the system's, not a place for logs.
            int fd = IsSystemProgramFolder(folder) ? -1 : OpenEmptyLog(path);
            if (fd < 0) {
                std::string fallback = FallbackFolder();
                path = fallback.empty() ? std::string(LogFileName) : fallback + "/" + LogFileName;
                if (!fallback.empty()) fd = OpenEmptyLog(path);
                if (fd < 0) {
                    problem = Format(MessageCapacity,
                                     "Failed to create log file: %s.\nPlease check that this directory is not write "
                                     "protected.",
                                     Printable(path).c_str());
                    fileLogLevel = 0;
                    path.clear();
                }
            }
            std::lock_guard<std::mutex> lock(logMutex);
            logFilePath = path;
            logFile = fd;
        }
    }
    LogWrite(LogDebug, "Starting...  %s v%d.%d.%d\n", ProgramName, ProgramVersion.major, ProgramVersion.minor,
             ProgramVersion.build);
    LogWrite(LogDebug, "Command line: %s\n", ProgramCommandLine().c_str());
    LogWrite(LogDebug, "Program Path: %s\n", programFolder.c_str());
    std::string now = LocalDateTime();
    LogWrite(LogDebug, "Date: %s\n", now.c_str());
    return problem;
}

void LogWrite(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // What the arguments bring (a path the user gave, a name from a drive)
    // cannot break the line: their control characters are escaped.
    std::string text = FormatShownV(TextCapacity, format, args);
    va_end(args);
    WriteLine(level, std::move(text));
}

void LogText(int level, const std::string& text) { WriteLine(level, text); }

void SetLogPane(LogPaneSink sink) {
    std::lock_guard<std::mutex> lock(logMutex);
    pane = std::move(sink);
}

std::string LogFilePath() {
    std::lock_guard<std::mutex> lock(logMutex);
    return logFilePath;
}

}  // namespace tarnwick
