#include "image/ImageOpen.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/linux/Descriptor.h"

namespace tarnwick {

namespace {
std::mutex givenMutex;
std::string givenPath;
int givenDescriptor = -1;

constexpr int NoneGiven = -2;

// A copy of the descriptor given for `path`: the very open file its caller
// made, read with the rights it was opened with. NoneGiven when no
// descriptor stands for `path`.
int CopyOfGiven(const std::string& path) {
    std::lock_guard<std::mutex> lock(givenMutex);
    if (givenDescriptor < 0 || path != givenPath) return NoneGiven;
    return ::fcntl(givenDescriptor, F_DUPFD_CLOEXEC, 0);
}
}  // namespace

void GiveImageDescriptor(const std::string& path, int descriptor) {
    std::lock_guard<std::mutex> lock(givenMutex);
    givenPath = descriptor >= 0 ? path : std::string();
    givenDescriptor = path.empty() ? -1 : descriptor;
}

std::string ImageOpenPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(givenMutex);
    if (givenDescriptor < 0 || path != givenPath) return path;
    return "/proc/self/fd/" + std::to_string(givenDescriptor);
}

bool IsImageUrl(const std::string& path) {
    return strncasecmp(path.c_str(), "http://", 7) == 0 || strncasecmp(path.c_str(), "https://", 8) == 0;
}

int OpenImageFile(const std::string& path) {
    int given = CopyOfGiven(path);
    // O_NONBLOCK: a pipe given as the image must not hang the open.
    if (given == NoneGiven) given = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (given < 0) return -1;
    platform::UniqueFd owned(given);
    const int fd = owned.Get();
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // A given descriptor may have been opened for anything: only one that
    // reads is an image.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_WRONLY) {
        errno = EBADF;
        return -1;
    }
    // The flags belong to the open file, which a copy shares: only the one
    // that would make a read return early is taken off.
    if (flags & O_NONBLOCK) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return owned.Release();
}

}  // namespace tarnwick
