/*
 * Takes the SHA-256 and length of an image file while a second thread reads it. The reader and the
 * hasher walk the same two buffers in turn, and a buffer's full flag says whose it is: the
 * reader's while clear, the hasher's while set. Both sides change the flag under the ring's mutex
 * and wake the other through its one condition variable, while reading and hashing themselves run
 * unlocked.
 */
#include "cli/ImageIdentity.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <cryptopp/cryptlib.h>
#include <cryptopp/sha.h>

#include "common/Text.h"

namespace tarnwick::cli {

namespace {

constexpr size_t BufferSize = 4 << 20;

// Two buffers handed between the reader and the hasher.
struct Ring {
    struct Buffer {
        std::vector<unsigned char> bytes = std::vector<unsigned char>(BufferSize);
        size_t length = 0;
        bool full = false;
        bool last = false;  // the end of the file (or a read error) after these bytes
    };
    std::array<Buffer, 2> buffers;
    std::mutex mutex;
    std::condition_variable changed;
    int error = 0;
};

void ReadInto(int fd, Ring& ring) {
    for (size_t i = 0;; i ^= 1) {
        Ring::Buffer& buffer = ring.buffers[i];
        {
            std::unique_lock<std::mutex> lock(ring.mutex);
            ring.changed.wait(lock, [&] { return !buffer.full; });
        }
        size_t length = 0;
        int error = 0;
        // read may give less than was asked, so the buffer is filled in a loop; only the end of
        // the file or an error leaves it short, which is what marks it as the last. A 10 MiB file
        // comes as 4, 4 and 2 MiB, an 8 MiB file as 4, 4 and an empty last buffer.
        while (length < BufferSize) {
            const ssize_t n = ::read(fd, buffer.bytes.data() + length, BufferSize - length);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error = errno;
            if (n <= 0) break;
            length += static_cast<size_t>(n);
        }
        std::lock_guard<std::mutex> lock(ring.mutex);
        buffer.length = length;
        buffer.last = length < BufferSize;
        buffer.full = true;
        if (error) ring.error = error;
        ring.changed.notify_all();
        if (buffer.last) return;
    }
}

}  // namespace

std::string TakeImageIdentity(const std::string& path, ImageIdentity& identity) {
    const auto begin = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "Cannot open image file " + Printable(path) + ": " + std::strerror(errno) + ".";
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Ring ring;
    std::thread reader;
    try {
        reader = std::thread(ReadInto, fd, std::ref(ring));
    } catch (const std::system_error& failure) {
        ::close(fd);
        return "Cannot take the image's identity: no thread to read " + Printable(path) + " (" +
               failure.code().message() + ").";
    }
    CryptoPP::SHA256 hash;
    uint64_t bytes = 0;
    for (size_t i = 0;; i ^= 1) {
        Ring::Buffer& buffer = ring.buffers[i];
        {
            std::unique_lock<std::mutex> lock(ring.mutex);
            ring.changed.wait(lock, [&] { return buffer.full; });
        }
        hash.Update(buffer.bytes.data(), buffer.length);
        bytes += buffer.length;
        // Copied before the buffer is given back, as the reader may then write the field again.
        const bool last = buffer.last;
        {
            std::lock_guard<std::mutex> lock(ring.mutex);
            buffer.full = false;
            ring.changed.notify_all();
        }
        if (last) break;
    }
    // Joined before the close, so that the descriptor outlives the last read; ring.error needs no
    // lock from here on.
    reader.join();
    ::close(fd);
    if (ring.error) return "Cannot read image file " + Printable(path) + ": " + std::strerror(ring.error) + ".";
    unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
    hash.Final(digest);
    static const char digits[] = "0123456789abcdef";
    identity.sha256.clear();
    // High half first: the byte 0xA7 adds "a7", and the 32 bytes make 64 characters.
    for (unsigned char byte : digest) {
        identity.sha256 += digits[byte >> 4];
        identity.sha256 += digits[byte & 15];
    }
    identity.bytes = bytes;
    identity.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return {};
}

}  // namespace tarnwick::cli
