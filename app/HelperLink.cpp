/*
 * Starts the helper through an elevating command and exchanges frames with it over a socket pair.
 * A reader thread receives the frames and queues each as a call on this object's thread, where the
 * state and the callbacks are handled. A started link must get a valid hello before the timer runs
 * out; only then does Send work and do messages reach the callback. It ends in Ended when the
 * stream stops, or in Stop when the window gives it up. Both shut the socket down, join the reader
 * and close the descriptor in that order, then reap the process.
 */
#include "app/HelperLink.h"

#include "helper/protocol/Messages.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>

#include <QMetaObject>

#include "helper/protocol/Frame.h"
#include "helper/protocol/Messages.h"
#include "log/Log.h"

extern char** environ;

namespace tarnwick {

// Splits the elevating command at white space, without any quoting: "sudo -n" becomes two words.
// The helper's path is added as one word, so spaces in it do no harm. A string of blanks yields no
// word, which is why pkexec is put in a second time below.
std::vector<std::string> HelperCommand(const std::string& helperPath, const char* elevate) {
    std::vector<std::string> command;
    std::istringstream words(elevate && *elevate ? elevate : "pkexec");
    for (std::string word; words >> word;) command.push_back(word);
    if (command.empty()) command.push_back("pkexec");
    command.push_back(helperPath);
    return command;
}

// The first candidate that is a regular file this user may execute wins. realpath takes the ".."
// out of the second candidate; when it fails the path is returned as built. An empty string means
// neither was found.
std::string FindHelperProgram(const std::string& programFolder) {
    const std::string candidates[] = {programFolder + "/tarnwick-helper",
                                      programFolder + "/../libexec/tarnwick/tarnwick-helper"};
    for (const std::string& path : candidates) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0) {
            char resolved[PATH_MAX];
            return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
        }
    }
    return {};
}

HelperLink::HelperLink(QObject* parent, std::vector<std::string> command, Calls calls)
    : QObject(parent), command_(std::move(command)), calls_(std::move(calls)) {
    helloTimer_.setSingleShot(true);
    helloTimer_.setInterval(HelperHelloMs);
    connect(&helloTimer_, &QTimer::timeout, this, [this] {
        // Nothing to stop when the hello has come or the process has been reaped already.
        if (up_ || pid_ <= 0) return;
        LogWrite(LogNormal, "The drive helper did not answer within %d seconds: it is stopped.", HelperHelloMs / 1000);
        ::kill(pid_, SIGTERM);
        // The signal may be refused when the process runs as another user. The shutdown works
        // regardless: it ends the reader's receive, and the Ended call that follows does the
        // cleaning up.
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    });
}

HelperLink::~HelperLink() { Stop(); }

bool HelperLink::Start() {
    // True means a process is held, not that it has answered: calls_.up tells that later.
    if (pid_ > 0) return true;
    // A reader that has finished but was not joined must be joined here, since assigning to a
    // joinable std::thread ends the program.
    if (reader_.joinable()) reader_.join();
    if (command_.size() < 2) {
        if (calls_.gone) calls_.gone("tarnwick-helper was not found beside the program", false);
        return false;
    }
    // The window keeps pair[0]; the helper gets pair[1] as both its standard input and output.
    // This process has to close its own pair[1] after the spawn, or the reader would see no end of
    // stream when the helper exits.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        if (calls_.gone) calls_.gone(std::string("no socket pair for it: ") + std::strerror(errno), false);
        return false;
    }
    // The pointers lead into the strings of command_, which must stay unchanged until the spawn
    // has returned.
    std::vector<char*> argv;
    for (std::string& word : command_) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the copies without close-on-exec: only they reach the helper.
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
    pid_t pid = -1;
    // A process group of its own: a terminal's Ctrl-C goes to the window,
    // which decides, never straight to the helper in the middle of a write.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // Returns the error number itself instead of setting errno, and looks the command up in PATH.
    const int error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (error != 0) {
        ::close(pair[0]);
        if (calls_.gone) calls_.gone("cannot start " + command_.front() + ": " + std::strerror(error), false);
        return false;
    }
    // Set before the thread starts, because Read takes its copy of socket_ as its first step.
    pid_ = pid;
    socket_ = pair[0];
    up_ = false;
    LogWrite(LogDebug, "Started the drive helper: %s (process %d).", command_.back().c_str(), static_cast<int>(pid));
    try {
        reader_ = std::thread([this] { Read(); });
    } catch (const std::system_error& error) {
        // Its socket closed, the helper ends without a word.
        ::close(socket_);
        socket_ = -1;
        Reap();
        if (calls_.gone) calls_.gone(std::string("no thread to read it: ") + error.code().message(), false);
        return false;
    }
    helloTimer_.start();
    return true;
}

// Refuses everything until the hello has been accepted, so no request can go to a helper of
// another protocol version.
bool HelperLink::Send(const nlohmann::json& message, const std::vector<int>& descriptors) {
    if (!up_ || socket_ < 0) return false;
    return helper::SendFrame(socket_, message, descriptors);
}

void HelperLink::Read() {
    // The reader works on its own copy. The number stays valid for the whole loop because the
    // other thread closes the descriptor only after it has joined this one.
    const int socket = socket_;
    std::string why = "the drive helper closed its end";
    for (;;) {
        helper::Frame frame;
        std::string problem;
        const helper::Received received = helper::ReceiveFrame(socket, frame, problem);
        if (received != helper::Received::Frame) {
            if (received == helper::Received::Refused) why = "the drive helper sent " + problem;
            break;
        }
        for (int fd : frame.descriptors) ::close(fd);  // the helper sends none
        QMetaObject::invokeMethod(this, [this, message = std::move(frame.message)]() mutable { Take(std::move(message)); },
                                  Qt::QueuedConnection);
    }
    // Queued behind the messages received before it, so those are handled before the link is taken
    // down.
    QMetaObject::invokeMethod(this, [this, why] { Ended(why); }, Qt::QueuedConnection);
}

void HelperLink::Take(nlohmann::json message) {
    // Calls queued before a Stop can still arrive after it; with the socket gone they are dropped.
    if (socket_ < 0) return;  // ended already
    // The first message decides. A wrong one only shuts the socket down: the reader then stops and
    // Ended reports the loss with wasUp false.
    if (!up_) {
        if (!message.is_object() || message.value("type", std::string()) != "hello") {
            LogWrite(LogNormal, "The drive helper did not begin with its hello: it is stopped.");
            ::shutdown(socket_, SHUT_RDWR);
            return;
        }
        const helper::Hello hello = message.get<helper::Hello>();
        if (hello.version != helper::ProtocolVersion) {
            LogWrite(LogNormal,
                     "The drive helper speaks another version of the protocol (%d, the window %d): it is stopped. "
                     "Install the helper and the window of one release.",
                     hello.version, helper::ProtocolVersion);
            ::shutdown(socket_, SHUT_RDWR);
            return;
        }
        // Set before the callback, so that calls_.up can already send.
        up_ = true;
        helloTimer_.stop();
        LogWrite(LogDebug, "The drive helper answered (protocol %d).", hello.version);
        if (calls_.up) calls_.up();
        return;
    }
    if (calls_.message) calls_.message(message);
}

namespace {

// Processes that had not ended when the window stopped waiting for them:
// waited for later, each by a thread of its own, or, when no thread can be
// had, at the next reap. UI thread only.
std::vector<pid_t>& Unreaped() {
    static std::vector<pid_t> pids;
    return pids;
}

// waitpid gives 0 only while the process still runs. Its pid (reaped now) and -1 (nothing left to
// wait for) both take the entry off the list.
void ReapEnded() {
    std::erase_if(Unreaped(), [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

// The detached thread holds nothing but the pid, so it may outlive the link.
void ReapLater(pid_t pid) {
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) continue;
        }).detach();
    } catch (const std::system_error& error) {
        LogWrite(LogDebug, "No thread to wait for the drive helper's process %d (%s): it is waited for later.",
                 static_cast<int>(pid), error.code().message().c_str());
        Unreaped().push_back(pid);
    }
}

}  // namespace

// Waits for the process and tells how it ended, for instance "pkexec ended with status 1". The
// text is empty when there was no process, when waitpid failed, or when the process is still
// running after the wait. That wait blocks the caller for up to about 5 seconds (250 tries, 20 ms
// apart).
std::string HelperLink::Reap() {
    ReapEnded();
    if (pid_ <= 0) return {};
    // The helper ends as soon as its socket closes; the elevating command
    // may take a moment more.
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 250 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string how;
    if (done == pid_ && WIFEXITED(status))
        how = command_.front() + " ended with status " + std::to_string(WEXITSTATUS(status));
    else if (done == pid_ && WIFSIGNALED(status))
        how = command_.front() + " ended by signal " + std::to_string(WTERMSIG(status));
    if (done == 0) {
        LogWrite(LogDebug, "The drive helper's process %d is still ending.", static_cast<int>(pid_));
        ReapLater(pid_);
    }
    // Forgotten even when it is still ending, so that a new Start is not held up by the old
    // process.
    pid_ = -1;
    return how;
}

void HelperLink::Ended(const std::string& why) {
    if (socket_ < 0) return;  // stopped by the window
    helloTimer_.stop();
    // Kept before the reset, since it chooses the text below and tells the callback whether a
    // working link was lost.
    const bool wasUp = up_;
    up_ = false;
    if (socket_ >= 0) {
        ::shutdown(socket_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        ::close(socket_);
        socket_ = -1;
    }
    // After a hello both reasons are joined: "the drive helper closed its end; pkexec ended with
    // status 0".
    const std::string how = Reap();
    // Before the hello the command's end says it all (pkexec refused, the
    // helper not started).
    const std::string said = how.empty() ? why : wasUp ? why + "; " + how : how;
    // Comes last: socket, reader and pid are let go by now, so the callback finds a link that can
    // be started again.
    if (calls_.gone) calls_.gone(said, wasUp);
}

// Calls no callback, as the window itself ends the link. It can run twice, or on a link that was
// never started, because each step checks what is there.
void HelperLink::Stop() {
    helloTimer_.stop();
    up_ = false;
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    Reap();
}

}  // namespace tarnwick
