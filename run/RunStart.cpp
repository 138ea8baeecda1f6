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

void StartJobs(DriveTable& table, const RunOptions& options, const AskYesNo& ask, const ShowErrorBox& showError) {
    switch (options.action) {
        case ActionType::Zero:
            StartZeroJob(table, options.bootOnly, showError, options.checkCapacity);
            break;
        case ActionType::Write: {
            WriteOptions write;
            write.imagePath = options.imagePath;
            write.verify = options.verify;
            write.extend = options.extend;
            write.useBlockMap = options.useBlockMap;
            write.checkCapacity = options.checkCapacity;
            StartWriteJob(table, write, ask, showError);
            break;
        }
        case ActionType::Create: {
            CreateOptions create;
            create.imagePath = options.imagePath;
            create.verify = options.verify;
            StartCreateJob(table, create, showError);
            break;
        }
        case ActionType::Reformat:
            StartReformatJob(table, showError, options.checkCapacity);
            break;
        default:
            runState = RunState::StartFailed;
            LogWrite(LogDebug, "Unknown action selected (%d) Aborting.", static_cast<int>(options.action));
            break;
    }
}

bool StartMonitor(std::thread& monitor, DriveTable& table, unsigned count, bool bootOnly, MonitorView& view,
                  const ShowErrorBox& showError) {
    if (monitor.joinable()) monitor.join();
    try {
        monitor = std::thread([&table, count, bootOnly, &view] { ProgressMonitor(table, count, bootOnly, view); });
        return true;
    } catch (const std::system_error& error) {
        LogText(LogDebug, FormatSystemError(error.code().value(), nullptr, ShortTextCapacity));
        const char* text = "Error - Cound not create status monitoring thread.";
        LogWrite(LogNormal, "%s", text);
        if (showError) showError(text);
        ReleaseWaitingWorkers(table);
        runState = RunState::StartFailed;
        return false;
    }
}

void ReleaseWaitingWorkers(DriveTable& table) {
    runState = RunState::StartFailed;
    for (auto& drive : table.records)
        if (drive.workerThread.joinable()) drive.workerThread.join();
}

}  // namespace tarnwick
