// The questions before a run, whichever front end asks them: the checks of
// the selection and of the image path, the question about each drive and
// the final warning. The front end only shows the texts and brings the
// answers back.
#pragma once

#include <functional>
#include <string>

#include "common/ProcessState.h"
#include "drives/DriveTable.h"

namespace tarnwick {

// Answers to the question about one drive.
enum DriveAnswer : int {
    AnswerCancel = 0,   // the run stops here: no further question, nothing written
    AnswerYes = 1,
    AnswerYesAll = 2,   // yes for this drive and every later one
    AnswerNo = -1,
    AnswerNoAll = -2,   // no for this drive and every later one
};

struct ConfirmCalls {
    // Shows a refusal before any question; it is logged already.
    std::function<void(const std::string& text)> notice;
    // The drive's line as the front end shows it, put into its question.
    std::function<std::string(const DriveRecord& drive)> driveText;
    // Asks the question about one drive; a DriveAnswer.
    std::function<int(const std::string& question)> askDrive;
    // Shows which drives the round left selected (may be empty).
    std::function<void()> roundDone;
    // Create: asked when files stand where the images go, before the final
    // warning; true to replace them (Yes), false for No (the default).
    std::function<bool(const std::string& question)> overwrite;
    // The final warning: true to go on (Yes), false for No.
    std::function<bool(const std::string& text)> finalWarning;
};

// Over the drives of `table` whose `selected` is set: refuses an empty
// selection or an unusable image path, asks about each drive in slot order
// (clearing `selected` of those declined; Cancel ends the round and the run
// at once), asks before a create replaces existing files, then gives the
// final warning.
// The number of drives to run on, or 0 when the run is not to start.
unsigned ConfirmRun(DriveTable& table, ActionType action, const std::string& imagePath, const ConfirmCalls& calls);

}  // namespace tarnwick
