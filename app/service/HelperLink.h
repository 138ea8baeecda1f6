// The window's end of the privileged helper: tarnwick-helper started as
// root (pkexec, or the command TARNWICK_ELEVATE names) with its standard
// input and output one end of a socket pair, its frames read on a thread of
// their own and handed one by one to the UI thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QObject>
#include <QTimer>

#include <nlohmann/json.hpp>

namespace tarnwick {

// What the helper is started with: the elevating command split on blanks
// (TARNWICK_ELEVATE when set, else pkexec), then the helper's path.
std::vector<std::string> HelperCommand(const std::string& helperPath, const char* elevate);

// The helper beside the program: the build folder's tarnwick-helper, or the
// installed one in libexec/tarnwick (from bin/). Empty when neither is there.
std::string FindHelperProgram(const std::string& programFolder);

// How long the window waits for the helper's hello: a password typed into
// the desktop's authentication dialog included.
inline constexpr int HelperHelloMs = 300000;

class HelperLink : public QObject {
    Q_OBJECT
public:
    // Called on the UI thread for each message of the helper after its
    // hello, in order; `Gone` once, when the helper could not be started or
    // went away (the text says why, for the log).
    struct Calls {
        std::function<void()> up;  // the hello came
        std::function<void(const nlohmann::json&)> message;
        std::function<void(const std::string& why, bool wasUp)> gone;
    };
    HelperLink(QObject* parent, std::vector<std::string> command, Calls calls);
    ~HelperLink() override;

    // Starts the helper unless it is running or being started. False when
    // it could not even be started (gone has been called).
    bool Start();
    bool Up() const { return up_; }
    bool Starting() const { return pid_ > 0 && !up_; }
    // The helper's process (the elevating command's, which becomes the
    // helper or starts it); -1 when none.
    pid_t Process() const { return pid_; }
    // One frame to the helper; false when it is not up or the socket failed.
    bool Send(const nlohmann::json& message, const std::vector<int>& descriptors = {});
    // Ends the conversation: the helper sees its socket close and exits.
    void Stop();

private:
    void Read();  // the reader thread
    void Take(nlohmann::json message);
    void Ended(const std::string& why);
    // Waits a moment for the started process; how it ended, when it did.
    std::string Reap();
    // A process that had not ended when the window stopped waiting for it
    // is waited for by a thread of its own, or, when no thread can be had,
    // at the next reap.
    void ReapLater(pid_t pid);
    void ReapEnded();

    std::vector<std::string> command_;
    Calls calls_;
    int socket_ = -1;
    pid_t pid_ = -1;
    bool up_ = false;
    std::thread reader_;
    QTimer helloTimer_;
    std::vector<pid_t> unreaped_;  // UI thread only
};

}  // namespace tarnwick
