#include "run/RunAbort.h"

#include "common/ActionTable.h"
#include "log/Log.h"

namespace tarnwick {

const char* AbortRefusal(ActionType action) {
    if (action == ActionType::Reformat)
        return "Unable to abort operation at this time. Please wait for pending tasks to be completed.";
    return nullptr;
}

bool BeginAbort(ActionType action) {
    if (runState.load() != RunState::Running || AbortRefusal(action)) return false;
    LogWrite(LogNormal, "Attempting to abort %s process...", ActionName(action));
    // The run may end between the look and the store: only a run still
    // running is aborted, so an ended one is never left Aborting.
    runState.Exchange(RunState::Running, RunState::Aborting);
    return true;
}

}  // namespace tarnwick
