// tarnwick-helper: the engine behind the window, run as root, speaking to
// the window on its standard input and output (one end of a Unix socket
// pair the window made).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/ProcessState.h"
#include "helper/HelperSession.h"
#include "log/Log.h"

int main() {
    using namespace tarnwick;
    ::signal(SIGPIPE, SIG_IGN);  // a window gone is seen as the end of its socket
    struct stat in {}, out {};
    if (::fstat(STDIN_FILENO, &in) != 0 || !S_ISSOCK(in.st_mode) || ::fstat(STDOUT_FILENO, &out) != 0 ||
        !S_ISSOCK(out.st_mode)) {
        std::fprintf(stderr, "tarnwick-helper: is started by the window, with its standard input and output on a "
                             "socket the window made.\n");
        return 2;
    }
    fileLogLevel = 0;
    debugMode = 0;
    InitLog();
    int status = 0;
    {
        helper::Outbox outbox(STDOUT_FILENO);
        SetLogPane([&outbox](const std::string& line) { outbox.Post({{"type", "log"}, {"line", line}}); });
        helper::Session session(STDIN_FILENO, outbox);
        status = session.Serve();
        SetLogPane({});
    }
    return status;
}
