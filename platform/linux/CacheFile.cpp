#include "platform/linux/CacheFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tarnwick::platform {

namespace {

// Makes `folder` and any parent missing; true when it is a folder now.
bool MakeFolders(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT) return false;
    const size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash))) return false;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::string CacheFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') return std::string(cache) + "/tarnwick";
    if (::geteuid() == 0) return "/var/cache/tarnwick";
    // No folder of the user's own: none at all, never a guessable one in /tmp.
    const char* home = std::getenv("HOME");
    return home && home[0] == '/' ? std::string(home) + "/.cache/tarnwick" : std::string();
}

int OpenScratchFile(const std::string& folder, uint64_t room, int& error) {
    if (folder.empty()) {
        error = ENOENT;
        return -1;
    }
    if (!MakeFolders(folder)) {
        error = errno;
        return -1;
    }
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = folder + "/scratch-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) {
        error = errno;
        return -1;
    }
    uint64_t available = 0;
    uint64_t size = 0;
    error = 0;
    if (FileSystemRoom(fd, available, size, error) && available < room) error = ENOSPC;
    if (error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool FileSystemRoom(int fd, uint64_t& available, uint64_t& size, int& error) {
    struct statvfs space {};
    if (::fstatvfs(fd, &space) != 0) {
        error = errno;
        return false;
    }
    available = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
    size = static_cast<uint64_t>(space.f_blocks) * space.f_frsize;
    return true;
}

}  // namespace tarnwick::platform
