// tarnwick-helper: the engine behind the window, run as root, speaking to
// the window on its standard input and output (one end of a Unix socket
// pair the window made).
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <system_error>

#include "common/ProcessState.h"
#include "helper/HelperSession.h"
#include "helper/protocol/Messages.h"
#include "log/Log.h"
#include "platform/linux/UserFiles.h"

int main() {
    using namespace tarnwick;
    ::signal(SIGPIPE, SIG_IGN);  // a window gone is seen as the end of its socket
    // An interrupt, a hang-up or a termination ends the helper as the end of
    // its window does: a run is aborted (a write's first blocks put back),
    // the drives released, the run's folders removed. Blocked here, before
    // any thread starts, so that only the session's reader hears them.
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal);
    const int signals = ::pthread_sigmask(SIG_BLOCK, &ending, nullptr) == 0
                            ? ::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK)
                            : -1;
    struct stat in {}, out {};
    if (::fstat(STDIN_FILENO, &in) != 0 || !S_ISSOCK(in.st_mode) || ::fstat(STDOUT_FILENO, &out) != 0 ||
        !S_ISSOCK(out.st_mode)) {
        std::fprintf(stderr, "tarnwick-helper: is started by the window, with its standard input and output on a "
                             "socket the window made.\n");
        return 2;
    }
    // The window's user, as the socket itself tells (the credentials of the
    // process that made the pair): every path the user gives is reached
    // with that user's file-system identity, never the helper's own.
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
        std::fprintf(stderr, "tarnwick-helper: cannot tell which user's window is on its standard input.\n");
        return 2;
    }
    if (peer.uid != 0)
        platform::SetUserFileDoor(
            platform::UserIdentityDoor(peer.uid, peer.gid, platform::GroupsOfUser(peer.uid, peer.gid)));
    fileLogLevel = 0;
    debugMode = 0;
    InitLog();
    helper::RemoveStaleKeyrings();
    int status = 0;
    {
        // Without its sender the helper cannot say a word: the window sees
        // its socket close before the hello, and the reason is on standard error.
        std::optional<helper::Outbox> sender;
        try {
            sender.emplace(STDOUT_FILENO);
        } catch (const std::system_error& error) {
            std::fprintf(stderr, "tarnwick-helper: cannot start the thread that writes to the window: %s.\n",
                         error.code().message().c_str());
            return 1;
        }
        helper::Outbox& outbox = *sender;
        // The first message: the window knows the helper runs.
        outbox.Post(helper::Hello{helper::ProtocolVersion});
        SetLogPane([&outbox](const std::string& line) { outbox.Post({{"type", "log"}, {"line", line}}); });
        LogWrite(LogDebug, "The user's files are reached as uid %u, gid %u.", static_cast<unsigned>(peer.uid),
                 static_cast<unsigned>(peer.gid));
        helper::Session session(STDIN_FILENO, outbox, signals);
        status = session.Serve();
        SetLogPane({});
    }
    return status;
}
