/*
 * Carries a signal out of its handler into the event loop: the handler writes the signal's number
 * to a pipe, and a notifier reads it there, where logging and the callbacks may run. With no run
 * the window closes at once; otherwise the run is aborted and a timer asks every 200 ms until it
 * has ended.
 */
#include "app/EndSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "log/Log.h"

namespace tarnwick {

namespace {

int signalPipe[2] = {-1, -1};

void Told(int signal) {
    // The handler can interrupt code that is about to read errno, so the value is put back after
    // the write. The pipe does not block: when it is full the byte is dropped and the handler
    // still returns.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &number, 1);
    errno = saved;
}

}  // namespace

void WatchEndSignals(QObject* owner, std::function<void()> abort, std::function<bool()> running,
                     std::function<void()> close) {
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        LogWrite(LogDebug, "Signals are not watched: %s.", strerror(errno));
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, owner);
    auto* wait = new QTimer(owner);
    wait->setInterval(200);
    QObject::connect(wait, &QTimer::timeout, owner, [running, close, wait] {
        if (running()) return;
        wait->stop();
        close();
    });
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [abort, running, close, wait] {
        unsigned char number = 0;
        while (::read(signalPipe[0], &number, 1) == 1) {
            if (wait->isActive()) continue;  // told once already
            const char* name = sigabbrev_np(number);
            if (!running()) {
                LogWrite(LogNormal, "Told to end (SIG%s): the window closes.", name ? name : "?");
                close();
                return;
            }
            LogWrite(LogNormal, "Told to end (SIG%s): the run is aborted, then the window closes.", name ? name : "?");
            abort();
            wait->start();
        }
    });
    // The handlers go in last, once the pipe they write to and its reader exist.
    struct sigaction action {};
    action.sa_handler = Told;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace tarnwick
