// The window's run commands: when a run may start, the confirmation of
// every drive, the run handed to the drive service, and abort.
#pragma once

#include <string>

namespace tarnwick {

class MainWindow;

// The Run button's command (UI thread). While a run is active it asks to abort.
void OnRun(MainWindow& window);

// Marks the checked drives as selected, checks the image path, asks about
// each drive and gives the final warning. The number of drives to run on,
// or 0 when the run is not to start.
unsigned ConfirmSelection(MainWindow& window);

// Asks, then has the run aborted (never for Reformat).
void RequestAbort(MainWindow& window);

}  // namespace tarnwick
