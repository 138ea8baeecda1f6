// The window's end of the drive helper, with stand-ins for the elevating
// command: how the window learns that it ended, and that the process is
// reaped however long it takes to end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/HelperLink.h"
#include "tests/support/Commands.h"

namespace tarnwick {
namespace {

// Far beyond any machine: only so that a fault ends the test instead of hanging it.
constexpr int BoundSeconds = 300;

// Serves the event loop until `done` holds; false when the bound passed.
bool ServeUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(BoundSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether `pid`, a child of this process, is still there: running, or
// ended and not yet waited for (a zombie).
bool StillOurs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t end = line.rfind(')');  // the name may hold blanks
    if (end == std::string::npos) return false;
    char state = 0;
    long parent = 0;
    return std::sscanf(line.c_str() + end + 1, " %c %ld", &state, &parent) == 2 && parent == ::getpid();
}

// The elevating command closes its end of the socket at once, so that the
// window sees the helper gone, but ends only when the test lets it (a line
// into a FIFO), long after the window stopped waiting for it: the window
// must still reap it rather than leave a zombie for as long as it runs.
TEST(HelperLink, AnElevatingCommandSlowToEndIsReapedOnceItEnds) {
    test::TempDir folder;
    const std::string fifo = folder / "release";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string why;
    bool gone = false;
    HelperLink::Calls calls;
    calls.gone = [&](const std::string& text, bool) {
        why = text;
        gone = true;
    };
    HelperLink link(nullptr, {"sh", "-c", "exec 0<&- 1>&-; read line < " + fifo, "tarnwick-helper"}, std::move(calls));
    ASSERT_TRUE(link.Start());
    const pid_t pid = link.Process();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ServeUntil([&] { return gone; }));
    EXPECT_EQ(why, "the drive helper closed its end");  // the command had not ended
    EXPECT_EQ(link.Process(), -1);
    EXPECT_TRUE(StillOurs(pid)) << "still waiting for its release";

    const int release = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(release, 0);
    ASSERT_EQ(::write(release, "\n", 1), 1);
    ::close(release);
    EXPECT_TRUE(ServeUntil([&] { return !StillOurs(pid); })) << "process " << pid << " left as a zombie";
}

}  // namespace
}  // namespace tarnwick
