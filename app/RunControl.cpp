#include "app/RunControl.h"

#include "common/ActionTable.h"
#include "common/ProcessState.h"
#include "log/Log.h"

namespace tarnwick {

void OnRun() {
    LogWrite(LogDebug, "OnRun() - Current Tarnwick status: %d. Requested Action: %s",
             static_cast<int>(runState.load()), ActionName(currentAction.load()));
}

}  // namespace tarnwick
