// A descriptor owned by one object: closed when the owner ends, handed on
// only by a move. And a whole buffer written through a descriptor.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace tarnwick::platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // The descriptor, no longer owned.
    int Release() { return std::exchange(fd_, -1); }
    // Closes the one held (errno kept as it was) and holds `fd`.
    void Reset(int fd = -1);
    // Closes the one held and tells whether close() succeeded (a file's
    // last write error may show only here); true when none was held.
    bool Close();

private:
    int fd_ = -1;
};

// Writes all of `length` bytes at `data` with as many write() calls as it
// takes (EINTR retried). False with errno on failure (EIO for a write that
// moved nothing).
bool WriteAll(int fd, const void* data, size_t length);
inline bool WriteAll(int fd, const std::string& bytes) { return WriteAll(fd, bytes.data(), bytes.size()); }

}  // namespace tarnwick::platform
