// The helper's conversation with its window: the drives its discovery
// lists, the run it is asked for, the questions of the run's set-up, the
// abort, the debug switch, the drives plugged and pulled while no run is
// active, and the end of the conversation, which aborts a run as Abort does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/JobOptions.h"
#include "common/ProcessState.h"
#include "helper/HelperView.h"
#include "helper/Outbox.h"
#include "helper/protocol/Frame.h"
#include "platform/linux/DriveEvents.h"

namespace tarnwick::helper {

// Where a run's keyring folder is made: $TMPDIR/tarnwick-keyring-PID-XXXXXX.
std::string KeyringFolderBase();
// Removes the keyring folders of helpers that are no more.
void RemoveStaleKeyrings();

// The window's frames are read on a thread of their own from the first to
// the last, whatever the session is doing (a run's set-up, a question, a
// run): an abort, a signal or the socket's end is heard at once. The
// session takes the frames in order from a bounded inbox.
class Session {
public:
    // The most frames that may wait for the session; a peer that sends more
    // while the session is busy is dropped.
    static constexpr size_t MaxWaitingFrames = 64;

    // `signals`: a signalfd of the signals that end the session as the
    // window's end does (-1: none).
    Session(int socket, Outbox& out, int signals = -1) : socket_(socket), out_(out), signals_(signals) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves until the peer closes its end or sends a frame that is refused;
    // then aborts a running run, joins it and returns the exit status.
    int Serve();

private:
    void Handle(Frame& frame);
    void List();
    void Run(Frame& frame);
    // The set-up (its questions asked of the window), then the monitor.
    void StartRun(const JobOptions& options);
    void Abort();
    // Debug mode as the window asks; changed only while no run is active
    // (a change asked for during a run waits for its end).
    void Debug(bool on);
    void ApplyDebug();
    // A set-up's question, asked of the window; No when it goes away.
    bool Ask(const std::string& text);
    // Logged, and answered with an "error" message.
    void Refuse(const std::string& text);
    // The window's next frame from the inbox; false once the window is gone
    // or broke the protocol (said, and the session ends).
    bool NextFrame(Frame& frame);
    // The reader: every frame into the inbox until the end.
    void ReadFrames();
    // The connection is over: logged when a frame was refused.
    void Gone(Received why, const std::string& problem);
    // Under inboxMutex_: the set-up under way stops (logged once).
    void AbandonSetUp(const char* line);
    // Waits until the window's socket is readable, telling the window of
    // drive changes meanwhile; false when a signal ended the session.
    bool WaitForWindow();
    void WatchDrives();
    void ReadDriveEvents();
    void WaitUntilRunning();
    void EndRun();
    void JoinRun();

    const int socket_;
    Outbox& out_;
    const int signals_;
    bool listed_ = false;
    std::atomic<bool> gone_{false};
    std::atomic<bool> refusedFrame_{false};
    std::thread reader_;
    std::mutex inboxMutex_;
    std::condition_variable inboxChanged_;
    std::deque<Frame> inbox_;
    bool readerEnded_ = false;
    // Under inboxMutex_: a run's set-up is under way on the session thread,
    // and whether an abort or the window's end has abandoned it.
    bool settingUp_ = false;
    bool setUpAbandoned_ = false;
    ActionType action_ = ActionType::Write;
    std::atomic<bool> running_{false};
    // From a run's message until its runEnded was sent: drive events are
    // not told.
    std::atomic<bool> quiet_{false};
    bool debugWanted_ = false;
    platform::DriveEventMonitor events_;
    bool changePending_ = false;
    std::chrono::steady_clock::time_point settleAt_;
    std::thread monitor_;
    std::thread waiter_;  // joins the monitor, then tells the window the run ended
    std::unique_ptr<HelperView> view_;
    int image_ = -1;  // the write's image, as the window opened it
    std::string keyring_;  // the run's folder of the user's public keys

    // The run's keyring folder, holding the keys read from `keys` (-1: none
    // sent); a refusal when no folder can be made. `keys` is closed.
    std::string TakeKeyring(int keys);
};

}  // namespace tarnwick::helper
