// Run control: when a run may start, the confirmation of every drive, the
// start of the action's job and of the progress monitor, and abort.
#pragma once

namespace tarnwick {

// The Run button's command (UI thread). While a run is active it asks to abort.
void OnRun();

// Marks the checked drives as selected, checks the image path, asks about
// each drive and gives the final warning. The number of drives to run on,
// or 0 when the run is not to start.
unsigned ConfirmSelection();

// Asks, then sets RunState Aborting (never for Reformat).
void RequestAbort();

// Waits for the monitor thread of the last run to end; at program exit.
void EndRunControl();

}  // namespace tarnwick
