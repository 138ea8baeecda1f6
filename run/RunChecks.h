// What must hold before a run may start, whichever front end starts it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ProcessState.h"
#include "drives/DriveTable.h"

namespace tarnwick {

// The image box's text before the user has chosen a file.
inline constexpr const char* ImagePlaceholder = "<Please select a .bin, .img or .iso file>";

// Why the image path cannot be used for a run of `action` on the selected
// drives of `table`, as the text to show; empty when it can. Checked before
// any question: no path, a device or other special file, a path on one of
// the selected drives; for a create, a name that says the file is
// compressed (.gz, .xz, .zst, .bz2, .zip), which the image made is not.
std::string ImagePathProblem(ActionType action, const std::string& imagePath, const DriveTable& table);

// The refusal of a device or other special file given as the image.
std::string SpecialFileProblem(const std::string& imagePath);

// A file a create run would replace.
struct ExistingTarget {
    std::string path;
    uint64_t size = 0;
};

// The files that stand already where a create of `count` drives writes its
// images (`path` itself, or its numbered names for several drives).
std::vector<ExistingTarget> ExistingCreateTargets(const std::string& path, unsigned count);

// The question before such files are replaced, naming each and its size.
std::string OverwriteQuestion(const std::vector<ExistingTarget>& targets);

}  // namespace tarnwick
