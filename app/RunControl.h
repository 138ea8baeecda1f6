// Run control: when a run may start, the confirmation of every drive, the
// start of the action's job and of the progress monitor, and abort.
#pragma once

#include <string>

class QWidget;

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

// The boxes of a run over `window`, their texts shown as they stand:
// a notice (logged at level 1), an error, and the set-up's question about a
// drive smaller than the image (Yes or No, No the default).
void Notice(QWidget* window, const std::string& text);
void ShowError(QWidget* window, const std::string& text);
bool AskAboutSmallDrive(QWidget* window, const std::string& text);

}  // namespace tarnwick
