// Starting a run, whichever front end asks: the action's job set-up, then the
// progress monitor on a thread of its own; and releasing the workers of a
// run that could not be started.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "common/ProcessState.h"
#include "drives/DriveTable.h"
#include "jobs/frame/JobFrame.h"
#include "run/MonitorView.h"

namespace tarnwick {


// The action's set-up over the selected drives: the workers are started and
// wait for Running, or RunState is StartFailed. `ask` answers a write's
// question about a drive smaller than the image.
void StartJobs(DriveTable& table, const JobOptions& options, const AskYesNo& ask, const ShowErrorBox& showError);

// After a set-up that did not fail: the progress monitor on `monitor`, over
// `count` drives. False when the thread could not be made: the error is
// logged and shown, the waiting workers are released and joined, and
// RunState is StartFailed.
bool StartMonitor(std::thread& monitor, DriveTable& table, unsigned count, bool bootOnly, MonitorView& view,
                  const ShowErrorBox& showError);

// Workers started by a run that then failed to start: they see StartFailed,
// leave without touching their drives (nobody aborted them) and are joined.
void ReleaseWaitingWorkers(DriveTable& table);

}  // namespace tarnwick
