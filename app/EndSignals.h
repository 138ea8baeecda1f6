// SIGINT, SIGTERM and SIGHUP to the window (a terminal's Ctrl-C, a logout,
// a kill): a run under way is aborted as the Abort button aborts it, with
// no question (a write's first MiB put back), and the window closes once
// the run has ended; with no run it closes at once.
#pragma once

#include <functional>

class QObject;

namespace tarnwick {

// Watches the signals from the event loop (a self-pipe read by a socket
// notifier). `abort` asks the run to stop; `running` tells whether one is
// still active; `close` ends the window.
void WatchEndSignals(QObject* owner, std::function<void()> abort, std::function<bool()> running,
                     std::function<void()> close);

}  // namespace tarnwick
