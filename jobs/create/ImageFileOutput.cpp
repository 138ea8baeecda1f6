#include "jobs/create/ImageFileOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/linux/UserFiles.h"

namespace tarnwick {

int CreateImageFile(const std::string& path) {
    // O_NONBLOCK: a pipe without a reader fails at once instead of hanging
    // the worker; it is cleared again for the copy.
    platform::UniqueFd fd(platform::UserOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd) return -1;
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return -1;
    if (!S_ISREG(info.st_mode)) {
        errno = S_ISDIR(info.st_mode) ? EISDIR : ENOTSUP;
        return -1;
    }
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd.Release();
}

void WriteBehind::Written(uint64_t end) {
    // Start the writeback of every whole chunk the copy has finished.
    while (end >= started_ + ChunkBytes) {
        ::sync_file_range(fd_, static_cast<off_t>(started_), ChunkBytes, SYNC_FILE_RANGE_WRITE);
        started_ += ChunkBytes;
    }
    // Two chunks behind: wait for it, then let the cache forget it.
    while (started_ >= dropped_ + 3 * ChunkBytes) {
        ::sync_file_range(fd_, static_cast<off_t>(dropped_), ChunkBytes,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        ::posix_fadvise(fd_, static_cast<off_t>(dropped_), ChunkBytes, POSIX_FADV_DONTNEED);
        dropped_ += ChunkBytes;
    }
}

bool FlushImageFile(int fd) {
    if (::fsync(fd) != 0) return false;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return true;
}

int OpenImageForReading(const std::string& path) {
    int fd = platform::UserOpen(path, O_RDONLY | O_CLOEXEC | O_DIRECT);
    if (fd < 0 && errno == EINVAL) fd = platform::UserOpen(path, O_RDONLY | O_CLOEXEC);
    return fd;
}

ImageLogRoom::ImageLogRoom(int fd, uint64_t finalSize) {
    platform::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own || ::fallocate(own.Get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(finalSize), RoomBytes) != 0) return;
    fd_ = std::move(own);
    offset_ = finalSize;
}

void ImageLogRoom::Release() {
    if (!fd_) return;
    const int error = errno;
    // Blocks past the end go with a truncation to the file's own size (ext4,
    // tmpfs); a punched hole frees them where a truncation that changes
    // nothing keeps them.
    struct stat info {};
    if (::fstat(fd_.Get(), &info) == 0) {
        if (static_cast<uint64_t>(info.st_size) <= offset_)
            ::fallocate(fd_.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset_), RoomBytes);
        // Failed, the file keeps blocks past its end; its data is whole either way.
        [[maybe_unused]] const int truncated = ::ftruncate(fd_.Get(), info.st_size);
    }
    fd_.Reset();
    errno = error;
}

}  // namespace tarnwick
