// The refusal of a create job's destination before any question is asked.
#include <sys/stat.h>

#include <vector>

#include "common/Text.h"
#include "drives/PathOverlap.h"
#include "jobs/create/CreateJob.h"
#include "platform/linux/UserFiles.h"

namespace tarnwick {

namespace {

constexpr const char* OverlapText =
    "Location/Destination specified in (Step 3) cannot overlap with any of the drives in (Step 1). "
    "Please correct before continuing.";

// What stands at `path` that no image may replace; empty when nothing or a
// regular file does.
std::string KindProblem(const std::string& path) {
    struct stat info {};
    if (!platform::UserStat(path, info)) return {};
    if (S_ISDIR(info.st_mode))
        return Format(MessageCapacity, "%s is a folder, not an image file. Please enter a file name (Step 3).",
                      Printable(path).c_str());
    if (!S_ISREG(info.st_mode))
        return Format(MessageCapacity,
                      "%s is a device or a special file, not an image file. Please select an image file (Step 3).",
                      Printable(path).c_str());
    return {};
}

}  // namespace

std::string CreateTargetProblem(const std::string& path, const DriveTable& table) {
    unsigned selected = 0;
    for (const DriveRecord& drive : table.records)
        if (drive.selected && drive.InUse()) ++selected;

    if (!path.empty() && path.back() == '/')
        return Format(MessageCapacity, "%s is a folder, not an image file. Please enter a file name (Step 3).",
                      Printable(path).c_str());
    // The path as entered, and every name the job will write.
    std::vector<std::string> names{path};
    if (selected > 1)
        for (unsigned index = 0; index < selected; ++index) names.push_back(CreateImagePath(path, selected, index));

    for (const std::string& name : names) {
        std::string problem = KindProblem(name);
        if (!problem.empty()) return problem;
        for (const DriveRecord& drive : table.records)
            if (drive.selected && drive.InUse() && PathLiesOnDrive(name, drive)) return OverlapText;
    }
    return {};
}

}  // namespace tarnwick
