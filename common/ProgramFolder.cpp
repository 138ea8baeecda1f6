#include "common/ProgramFolder.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

namespace tarnwick {

int FolderOfLinkTarget(const char* link, std::string& folder) {
    auto path = std::make_unique<char[]>(PATH_MAX);
    const ssize_t n = ::readlink(link, path.get(), PATH_MAX);
    if (n < 0) return errno;
    if (n >= PATH_MAX) return ENAMETOOLONG;  // cut
    const std::string full(path.get(), static_cast<size_t>(n));
    const size_t slash = full.rfind('/');
    if (slash == std::string::npos) return ENOENT;
    folder = full.substr(0, slash == 0 ? 1 : slash);
    return 0;
}

std::string RunningProgramFolder() {
    std::string folder;
    FolderOfLinkTarget("/proc/self/exe", folder);
    return folder;
}

}  // namespace tarnwick
