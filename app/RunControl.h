// Run control: what the Run button does.
#pragma once

namespace tarnwick {

// The Run button's command (UI thread).
void OnRun();

}  // namespace tarnwick
