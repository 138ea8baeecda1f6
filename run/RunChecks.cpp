#include "run/RunChecks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "common/Text.h"
#include "drives/PathOverlap.h"
#include "jobs/create/CreateJob.h"
#include "platform/linux/UserFiles.h"

namespace tarnwick {

namespace {

// A device, a pipe or a socket given as an image: reading or writing it as
// an image file would read a drive or hang the run.
// A create's target is looked at with the user's rights.
bool IsSpecialFile(const std::string& path, bool usersPath) {
    struct stat info {};
    if (!(usersPath ? platform::UserStat(path, info) : ::stat(path.c_str(), &info) == 0)) return false;
    return !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

// The suffix of a compressed file that `path` ends in; null when none.
const char* CompressedSuffix(const std::string& path) {
    std::string lower = path.substr(path.find_last_of('/') + 1);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* suffix : {".gz", ".xz", ".zst", ".bz2", ".zip"}) {
        const std::string end(suffix);
        if (lower.size() > end.size() && lower.compare(lower.size() - end.size(), end.size(), end) == 0) return suffix;
    }
    return nullptr;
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
    if (IsSpecialFile(imagePath, action == ActionType::Create)) return SpecialFileProblem(imagePath);
    // A new image must not take the place of a folder, nor lie on a drive
    // it is made from (every numbered name is looked at).
    if (action == ActionType::Create) {
        if (const char* suffix = CompressedSuffix(imagePath))
            return Format(MessageCapacity,
                          "%s ends in %s, but the image created is not compressed: the file would not be what its "
                          "name says. Please enter a name ending in .bin or .img (Step 3).",
                          Printable(imagePath).c_str(), suffix);
        return CreateTargetProblem(imagePath, table);
    }
    for (const auto& drive : table.records) {
        if (!drive.selected || !drive.InUse()) continue;
        if (PathLiesOnDrive(imagePath, drive))
            return "Location/Destination specified in (Step 3) cannot overlap with any of the drives in (Step 1). "
                   "Please correct before continuing.";
    }
    return {};
}

std::vector<ExistingTarget> ExistingCreateTargets(const std::string& path, unsigned count) {
    std::vector<ExistingTarget> existing;
    for (unsigned index = 0; index < std::max(count, 1u); ++index) {
        const std::string name = CreateImagePath(path, count, index);
        struct stat info {};
        if (platform::UserStat(name, info) && S_ISREG(info.st_mode))
            existing.push_back({name, static_cast<uint64_t>(info.st_size)});
    }
    return existing;
}

std::string OverwriteQuestion(const std::vector<ExistingTarget>& targets) {
    auto line = [](const ExistingTarget& target) {
        return Format(MessageCapacity, "%s (%llu bytes)", Printable(target.path).c_str(),
                      static_cast<unsigned long long>(target.size));
    };
    if (targets.size() == 1)
        return "The file " + line(targets[0]) +
               " already exists.\n\nCreating the image replaces it: what it holds now is lost.\n\nOverwrite it?";
    std::string text = "These files already exist:\n";
    for (const ExistingTarget& target : targets) text += "\t" + line(target) + "\n";
    return text + "\nCreating the images replaces them: what they hold now is lost.\n\nOverwrite them?";
}

}  // namespace tarnwick
