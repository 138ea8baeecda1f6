// What must hold before a run may start, whichever front end starts it.
#pragma once

#include <string>

#include "common/ProcessState.h"
#include "drives/DriveTable.h"

namespace tarnwick {

// The image box's text before the user has chosen a file.
inline constexpr const char* ImagePlaceholder = "<Please select a .bin, .img or .iso file>";

// Why the image path cannot be used for a run of `action` on the selected
// drives of `table`, as the text to show; empty when it can. Checked before
// any question: no path, a device or other special file, a path on one of
// the selected drives.
// The refusal of a device or other special file given as the image.
std::string SpecialFileProblem(const std::string& imagePath);

std::string ImagePathProblem(ActionType action, const std::string& imagePath, const DriveTable& table);

}  // namespace tarnwick
