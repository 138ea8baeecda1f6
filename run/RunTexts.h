// The words of a run that every front end shows alike: the question about
// each drive and the final warning.
#pragma once

#include <string>

#include "common/ProcessState.h"

namespace tarnwick {

// The question asked about one drive before a run; driveText is the drive's
// line as the tree shows it (escaped already). The image path is shown
// escaped (Printable), in both texts.
std::string DriveQuestion(ActionType action, const std::string& imagePath, const std::string& driveText);

// The last warning before the run starts, for `count` drives.
std::string FinalWarning(ActionType action, unsigned count, const std::string& imagePath);

}  // namespace tarnwick
