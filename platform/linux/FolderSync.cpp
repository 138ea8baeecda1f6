#include "platform/linux/FolderSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/UserFiles.h"

namespace tarnwick::platform {

bool SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dir = UserOpen(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool synced = ::fsync(dir) == 0;
    const int error = errno;
    ::close(dir);
    errno = error;
    return synced;
}

}  // namespace tarnwick::platform
