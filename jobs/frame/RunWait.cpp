#include "jobs/frame/RunWait.h"

#include <chrono>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "log/Log.h"

namespace tarnwick {

namespace {
constexpr auto WaitPause = std::chrono::milliseconds(500);
}  // namespace

bool WaitForRun(DriveRecord& drive, const char* abortedLine) {
    for (;;) {
        const RunState state = runState.load();
        if (state == RunState::Running) return true;
        if (state == RunState::Aborting) {
            LogText(LogNormal, Format(MessageCapacity, abortedLine, ShownName(drive), drive.diskNumber));
            drive.SetStatus(DriveStatus::Aborted, "User aborted.");
            return false;
        }
        if (state == RunState::StartFailed) {
            // The run this worker belongs to could not be started: leave
            // rather than wait into a later run.
            LogWrite(LogDebug, "%s (Disk %u): the run was not started.", ShownName(drive), drive.diskNumber);
            drive.SetStatus(DriveStatus::Failed, "Run not started.");
            return false;
        }
        WaitForRunEvent(WaitPause, [] { return runState.load() != RunState::Idle; });
    }
}

}  // namespace tarnwick
