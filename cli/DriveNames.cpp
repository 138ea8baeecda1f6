/*
 * Marks the drives a run will work on, from the names on the command line or from the request for
 * all of them. Each name is resolved to a record of the table, first as a disk number, then as an
 * exact device path, then by the device number behind the path. The result is an empty string or
 * the reason for refusal, and a refusal leaves no drive selected.
 */
#include "cli/DriveNames.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Text.h"
#include "platform/linux/SysRoot.h"

namespace tarnwick::cli {

namespace {

// Nine digits at most keep the value within 32 bits, so std::stoul cannot throw and the cast loses
// nothing; a longer string is treated as a path.
bool AllDigits(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

DriveRecord* ByNumber(DriveTable& table, uint32_t number) {
    for (auto& drive : table.records)
        if (drive.InUse() && drive.diskNumber == number) return &drive;
    return nullptr;
}

// The drive `name` stands for, or why there is none.
DriveRecord* Find(DriveTable& table, const std::string& name, std::string& problem) {
    const std::string shown = Printable(name);
    if (AllDigits(name)) {
        if (DriveRecord* drive = ByNumber(table, static_cast<uint32_t>(std::stoul(name)))) return drive;
        problem = "Disk " + shown + " is not an eligible USB drive ('tarnwick-cli list' shows them).";
        return nullptr;
    }
    for (auto& drive : table.records)
        if (drive.InUse() && drive.devicePath == name) return &drive;
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) {
        problem = shown + ": " + std::strerror(errno) + ".";
        return nullptr;
    }
    if (!S_ISBLK(info.st_mode)) {
        problem = shown + " is not a drive: name a whole USB drive by its device path or disk number.";
        return nullptr;
    }
    // stat follows symbolic links, so a link to the drive's device node matches here although its
    // text differs from devicePath.
    for (auto& drive : table.records)
        if (drive.InUse() && drive.diskDevice == info.st_rdev) return &drive;
    // The kernel provides this sysfs attribute for partitions but not for whole disks, which tells
    // the two refusals apart.
    const std::string partitionFlag = platform::SysPath(Format(ShortTextCapacity, "/sys/dev/block/%u:%u/partition",
                                                               major(info.st_rdev), minor(info.st_rdev)));
    if (::access(partitionFlag.c_str(), F_OK) == 0)
        problem = shown + " is a partition, not a whole drive: name the drive it lies on.";
    else
        problem = shown + " is not an eligible USB drive ('tarnwick-cli list' shows them).";
    return nullptr;
}

}  // namespace

std::string SelectNamedDrives(DriveTable& table, const std::vector<std::string>& names, bool all) {
    for (auto& drive : table.records) drive.selected = all && drive.InUse();
    if (all) {
        for (const auto& drive : table.records)
            if (drive.selected) return {};
        return "No eligible USB drives found.";
    }
    for (const auto& name : names) {
        std::string problem;
        DriveRecord* drive = Find(table, name, problem);
        if (!drive) {
            // Names before the bad one may already have been marked, so all marks are taken back.
            for (auto& other : table.records) other.selected = false;
            return problem;
        }
        drive->selected = true;  // a drive named twice runs once
    }
    return {};
}

}  // namespace tarnwick::cli
