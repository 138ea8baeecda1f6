#include "run/RunChecks.h"

#include <sys/stat.h>

#include "common/Text.h"
#include "drives/PathOverlap.h"
#include "jobs/create/CreateJob.h"

namespace tarnwick {

namespace {

// A device, a pipe or a socket given as an image: reading or writing it as
// an image file would read a drive or hang the run.
bool IsSpecialFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    return !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

}  // namespace

std::string SpecialFileProblem(const std::string& imagePath) {
    return Format(MessageCapacity,
                  "%s is a device or a special file, not an image file. Please select an image file (Step 3).",
                  Printable(imagePath).c_str());
}

std::string ImagePathProblem(ActionType action, const std::string& imagePath, const DriveTable& table) {
    if (action != ActionType::Write && action != ActionType::Create) return {};
    if (imagePath.empty() || imagePath == ImagePlaceholder) return "Please select a valid file before continuing (Step 3).";
    if (IsSpecialFile(imagePath)) return SpecialFileProblem(imagePath);
    // A new image must not take the place of a folder, nor lie on a drive
    // it is made from (every numbered name is looked at).
    if (action == ActionType::Create) return CreateTargetProblem(imagePath, table);
    for (const auto& drive : table.records) {
        if (!drive.selected || !drive.InUse()) continue;
        if (PathLiesOnDrive(imagePath, drive))
            return "Location/Destination specified in (Step 3) cannot overlap with any of the drives in (Step 1). "
                   "Please correct before continuing.";
    }
    return {};
}

}  // namespace tarnwick
