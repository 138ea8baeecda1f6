#include "platform/linux/Descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace tarnwick::platform {

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) {
        const int error = errno;
        ::close(fd_);
        errno = error;
    }
    fd_ = fd;
}

bool UniqueFd::Close() {
    if (fd_ < 0) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
}

bool WriteAll(int fd, const void* data, size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    for (size_t at = 0; at < length;) {
        const ssize_t n = ::write(fd, bytes + at, length - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        at += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace tarnwick::platform
