/*
 * Runs external tools without a shell and collects their exit status and their stdout and stderr
 * as one text. SpawnTool does the starting for both ways of use: RunTool blocks until the tool is
 * done, while RunningTool is polled through Finished and can be stopped with End. In RunningTool,
 * pid_ is -1 whenever there is no child to wait for, and output_ stays open until the pipe reports
 * its end or Start replaces it.
 */
#include "platform/linux/ToolProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tarnwick::platform {

// A name with a slash is taken as a path and not searched for. Otherwise the caller's PATH comes
// first and the two sbin folders last, since an ordinary user's PATH often lacks them.
std::string FindTool(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    folders += ":/sbin:/usr/sbin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        // An empty PATH item traditionally means the current folder; it is skipped here.
        if (!folder.empty()) {
            const std::string tool = folder + "/" + name;
            if (::access(tool.c_str(), X_OK) == 0) return tool;
        }
        start = end + 1;
    }
    return {};
}

namespace {

constexpr int EndPolls = 20;
constexpr useconds_t EndPollMicroseconds = 50'000;  // 20 x 50 ms: a second to go

// Starts argv[0] with argv, stdin from /dev/null, stdout and stderr into one
// pipe whose read end (close-on-exec) comes back in `output`.
bool SpawnTool(const std::vector<std::string>& argv, pid_t& pid, int& output) {
    if (argv.empty()) {
        errno = EINVAL;
        return false;
    }
    const std::string tool = FindTool(argv[0]);
    if (tool.empty()) {
        errno = ENOENT;
        return false;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies at 1 and 2 lose the close-on-exec flag that both pipe ends carry, so the tool
    // keeps just these.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // The pointers lead into the strings of argv, which must stay unchanged until posix_spawn
    // returns.
    std::vector<char*> args;
    for (const auto& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    // The C locale: the tool's words in the log are the same everywhere.
    std::vector<std::string> environment{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<char*> env;
    for (auto& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    // The tool starts with no signal blocked and every one at its default,
    // whatever its caller blocked for itself (the helper hears its ending
    // signals through a descriptor).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid = -1;
    const int rc = ::posix_spawn(&pid, tool.c_str(), &actions, &attributes, args.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    // The parent's write end has to go, or reading the pipe would never come to its end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        // posix_spawn returns its error instead of setting errno; it is stored after the close,
        // which could overwrite it.
        errno = rc;
        return false;
    }
    output = out[0];
    return true;
}

// Follows the shell's convention: exit code 3 stays 3, death by SIGKILL (9) becomes 137.
int ExitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

// True means that the tool ran and was waited for, even if it failed: its own verdict is in
// exitStatus.
bool RunTool(const std::vector<std::string>& argv, ToolResult& result) {
    result = {};
    pid_t pid = -1;
    int spawned = -1;
    if (!SpawnTool(argv, pid, spawned)) return false;
    {
        const UniqueFd output(spawned);
        char buffer[4096];
        // Reads to the end before waiting: a tool blocked on a full pipe would never exit, and
        // waitpid would hang with it.
        for (;;) {
            const ssize_t n = ::read(output.Get(), buffer, sizeof buffer);
            if (n > 0) {
                result.output.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    result.exitStatus = ExitStatusOf(status);
    return true;
}

RunningTool::~RunningTool() { End(); }

bool RunningTool::Start(const std::vector<std::string>& argv) {
    // A tool still running from an earlier Start is stopped first, so the object never has two
    // children.
    End();
    output_.Reset();
    result_ = {};
    int output = -1;
    if (!SpawnTool(argv, pid_, output)) {
        pid_ = -1;
        return false;
    }
    output_.Reset(output);
    // Polled, never waited on: the pipe is read only as far as it holds.
    ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
    return true;
}

// Takes what the pipe holds now and returns. An empty pipe gives EAGAIN and stays open for the
// next call.
void RunningTool::Drain() {
    if (!output_) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(output_.Get(), buffer, sizeof buffer);
        if (n > 0) {
            result_.output.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {  // every writer has gone
            output_.Reset();
        }
        return;
    }
}

void RunningTool::Reap(int status) {
    result_.exitStatus = ExitStatusOf(status);
    // Once reaped, the number may be given to another process, so it must not be signalled or
    // waited for again.
    pid_ = -1;
    // Fetches what the tool wrote between the last Drain and its exit.
    Drain();
}

bool RunningTool::Finished() {
    if (pid_ < 0) return true;
    // Each poll empties the pipe, so that a talkative tool does not stall on it and seem to run
    // forever.
    Drain();
    int status = 0;
    pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    while (ended < 0 && errno == EINTR) ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == 0) return false;
    if (ended < 0) {  // not our child any more: nothing left to wait for
        pid_ = -1;
        return true;
    }
    Reap(status);
    return true;
}

// Asks with SIGTERM, polls for about a second, then forces the end with SIGKILL. A tool that
// SIGTERM (15) kills leaves exit status 143.
void RunningTool::End() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int poll = 0; poll < EndPolls; ++poll) {
        // The tool may still write while it shuts down and needs room in the pipe to get to its
        // end.
        Drain();
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            Reap(status);
            return;
        }
        if (ended < 0 && errno != EINTR) {
            pid_ = -1;
            return;
        }
        ::usleep(EndPollMicroseconds);
    }
    ::kill(pid_, SIGKILL);
    // Waiting without a limit is acceptable here because SIGKILL cannot be caught or ignored.
    while (::waitpid(pid_, &status, 0) < 0)
        if (errno != EINTR) {
            pid_ = -1;
            return;
        }
    Reap(status);
}

}  // namespace tarnwick::platform
