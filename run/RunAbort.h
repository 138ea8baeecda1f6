// Asking a run to stop, whichever front end asks.
#pragma once

#include "common/ProcessState.h"

namespace tarnwick {

// Why a run of `action` cannot be aborted, as the text to show; nullptr
// when it can. A reformat cannot be stopped halfway.
const char* AbortRefusal(ActionType action);

// While the run is Running: logs the attempt and sets RunState Aborting;
// the workers stop between blocks. False (nothing done) in any other state.
bool BeginAbort(ActionType action);

}  // namespace tarnwick
