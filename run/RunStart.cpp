/*
 * Sets up the job of the chosen action, then puts the progress monitor on its own thread. The
 * workers made by the set-up wait on the shared runState, so the monitor has to follow: it sets
 * Running, which lets them begin. StartFailed is their other way out, without any work done.
 */
#include "run/RunStart.h"

#include <system_error>

#include "common/Text.h"
#include "jobs/create/CreateJob.h"
#include "run/ProgressMonitor.h"
#include "jobs/write/WriteJob.h"
#include "jobs/reformat/ReformatJob.h"
#include "jobs/zero/ZeroJob.h"
#include "log/Log.h"

namespace tarnwick {

void StartJobs(DriveTable& table, const JobOptions& options, const AskYesNo& ask, const ShowErrorBox& showError) {
    switch (options.action) {
        case ActionType::Zero: StartZeroJob(table, options, showError); break;
        case ActionType::Write: StartWriteJob(table, options, ask, showError); break;
        case ActionType::Create: StartCreateJob(table, options, showError); break;
        case ActionType::Reformat: StartReformatJob(table, options, showError); break;
        default:
            runState = RunState::StartFailed;
            LogWrite(LogDebug, "Unknown action selected (%d) Aborting.", static_cast<int>(options.action));
            break;
    }
}

bool StartMonitor(std::thread& monitor, DriveTable& table, unsigned count, bool bootOnly, MonitorView& view,
                  const ShowErrorBox& showError) {
    // Assigning to a std::thread that is still joinable ends the program, so an earlier monitor is
    // joined first.
    if (monitor.joinable()) monitor.join();
    try {
        // The table and the view are captured by reference and must outlive the thread.
        monitor = std::thread([&table, count, bootOnly, &view] { ProgressMonitor(table, count, bootOnly, view); });
        return true;
    } catch (const std::system_error& error) {
        LogText(LogDebug, FormatSystemError(error.code().value(), nullptr, ShortTextCapacity));
        const char* text = "Error - Cound not create status monitoring thread.";
        LogText(LogNormal, text);
        if (showError) showError(text);
        ReleaseWaitingWorkers(table);
        runState = RunState::StartFailed;
        return false;
    }
}

void ReleaseWaitingWorkers(DriveTable& table) {
    // Must come before the joins: workers still waiting for Running would never end, and neither
    // would the join.
    runState = RunState::StartFailed;
    for (auto& drive : table.records)
        if (drive.workerThread.joinable()) drive.workerThread.join();
}

}  // namespace tarnwick
