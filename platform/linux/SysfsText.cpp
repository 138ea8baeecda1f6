/*
 * Reads attribute text, device numbers, links and folder listings for the code that explores
 * sysfs. The functions keep no state; failure shows as false or an empty result.
 */
#include "platform/linux/SysfsText.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/linux/Descriptor.h"

namespace tarnwick::platform {

bool ReadSysfsText(const std::string& path, std::string& text) {
    text.clear();
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd.Get(), buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        // Checked after each append, so longer text is cut shortly past 64 KiB and still counts as
        // success.
        if (text.size() > 65536) break;  // no attribute is this long
    }
    if (n < 0) return false;  // errno is the read's: the close keeps it
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return true;
}

bool ParseDevNumber(const std::string& text, dev_t& device) {
    unsigned major = 0, minor = 0;
    char tail = 0;
    // The %c catches anything after the minor number: "8:17" converts two fields and passes,
    // "8:17x" converts three and is refused. A trailing newline would be refused too, so the text
    // must come without it.
    if (std::sscanf(text.c_str(), "%u:%u%c", &major, &minor, &tail) != 2) return false;
    device = makedev(major, minor);
    return true;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return {};
    return resolved;
}

bool PathExists(const std::string& path) {
    struct stat info;
    // stat follows links, so a dangling link counts as not existing.
    return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> FolderNames(const std::string& path) {
    std::vector<std::string> names;
    DIR* folder = ::opendir(path.c_str());
    if (!folder) return names;
    while (dirent* entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // closedir may change errno, so the value from before it is put back.
    int error = errno;
    ::closedir(folder);
    errno = error;
    return names;
}

}  // namespace tarnwick::platform
