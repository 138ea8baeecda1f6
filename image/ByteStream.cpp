/*
 * Reads image bytes in order from a descriptor, takes their SHA-256 on the way, and finds the
 * digest published for an image. Sha256Stream wraps another stream: each piece goes through the
 * digest before the caller gets it, and the comparison comes only when the inner stream reports
 * its end. A caller must therefore read to the end before it relies on the data. FileSha256 and
 * the SHA256SUMS functions stand apart from the streams and keep no state.
 */
#include "image/ByteStream.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/linux/Descriptor.h"
#include "platform/linux/UserFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/Text.h"
#include "image/BlockMap.h"
#include "image/ImageOpen.h"

namespace tarnwick {

namespace {

// A file read at offsets of its own (pread), never through the file's
// offset: a descriptor handed in may be shared with other readers of the
// same open file. A pipe or a socket is read as the stream it is.
class FileByteStream final : public ByteStream {
public:
    explicit FileByteStream(int fd) : fd_(fd) {
        struct stat info {};
        // A failed fstat counts as not positional, so such a descriptor is read as a stream and
        // gives no size.
        positional_ = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    }

    // The end shows only as a read of zero bytes: a file's last bytes come with `end` false, and
    // the next call returns none with `end` true. `length` must be above zero, or the call looks
    // like the end.
    StreamRead Read(uint8_t* buffer, size_t length) override {
        StreamRead result;
        for (;;) {
            const ssize_t got = positional_ ? ::pread(fd_.Get(), buffer, length, static_cast<off_t>(offset_))
                                            : ::read(fd_.Get(), buffer, length);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                result.failure = StreamFailure::Read;
                result.error = std::string("read error: ") + std::strerror(errno);
                return result;
            }
            offset_ += static_cast<uint64_t>(got);
            result.bytes = static_cast<size_t>(got);
            result.end = got == 0;
            return result;
        }
    }
    std::optional<uint64_t> Size() const override {
        struct stat info {};
        if (!positional_ || ::fstat(fd_.Get(), &info) != 0) return std::nullopt;
        return static_cast<uint64_t>(info.st_size);
    }
    // The stream still owns this descriptor; a user that outlives the stream needs a duplicate.
    int Descriptor() const override { return positional_ ? fd_.Get() : -1; }

private:
    platform::UniqueFd fd_;
    bool positional_ = false;
    uint64_t offset_ = 0;
};

}  // namespace

std::unique_ptr<ByteStream> FileStream(int fd) { return std::make_unique<FileByteStream>(fd); }

struct Sha256Stream::State {
    RangeDigest digest{"sha256"};
};

// The expected digest is lower-cased because it is compared as text. An empty one means there is
// nothing to compare, and the digest is still taken.
Sha256Stream::Sha256Stream(std::unique_ptr<ByteStream> inner, std::string expected, std::string name)
    : inner_(std::move(inner)), state_(std::make_unique<State>()), expected_(Lower(std::move(expected))),
      name_(std::move(name)) {}

// Defined here because State is complete only in this file, and destroying the unique_ptr needs
// the whole type.
Sha256Stream::~Sha256Stream() = default;

StreamRead Sha256Stream::Read(uint8_t* buffer, size_t length) {
    // A digest that is set marks the stream as finished. Later calls repeat the outcome, the end
    // or the same mismatch, without touching the inner stream or finishing the digest twice.
    if (failed_ || !digest_.empty()) {
        StreamRead done;
        done.end = !failed_;
        if (failed_) {
            done.failure = StreamFailure::Checksum;
            done.error = ChecksumMismatchText(name_, digest_, expected_);
        }
        return done;
    }
    StreamRead read = inner_->Read(buffer, length);
    if (read.failure != StreamFailure::None) return read;
    // Comes before the test for the end, since a stream may deliver its last bytes together with
    // `end`.
    state_->digest.Update(buffer, read.bytes);
    count_ += read.bytes;
    if (!read.end) return read;
    digest_ = state_->digest.Final();
    // Told before the comparison, so the listener gets the real digest on a mismatch too.
    if (onEnd_) onEnd_(count_, digest_);
    if (!expected_.empty() && digest_ != expected_) {
        failed_ = true;
        // Only this last piece can be held back. For a file of 3 MiB read in full 1 MiB pieces,
        // three calls have already handed out all the data when the fourth, with no bytes, reports
        // the mismatch.
        read.bytes = 0;
        read.end = false;
        read.failure = StreamFailure::Checksum;
        read.error = ChecksumMismatchText(name_, digest_, expected_);
    }
    return read;
}

std::string ChecksumMismatchText(const std::string& name, const std::string& got, const std::string& expected) {
    return "Image checksum does not match: " + name + " has SHA-256 " + got + ", not " + expected + ".";
}

std::string FileSha256(int fd, std::string& error) {
    RangeDigest digest("sha256");
    std::vector<uint8_t> buffer(1 << 20);
    // Read at offsets of its own, so the descriptor's position neither matters nor moves. An empty
    // file still gives a digest; an empty result means failure.
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = std::strerror(errno);
            return {};
        }
        if (got == 0) break;
        digest.Update(buffer.data(), static_cast<size_t>(got));
        offset += got;
    }
    return digest.Final();
}

bool IsSha256Hex(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string Sha256FromSums(const std::string& sums, const std::string& name) {
    std::istringstream lines(sums);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // 66 is the least that can name a file: 64 digits, a space and one more character. Other
        // lines are skipped, so comments or signature lines in the list do no harm.
        if (line.size() < 66 || !IsSha256Hex(line.substr(0, 64)) || line[64] != ' ') continue;
        std::string named = line.substr(65);
        if (!named.empty() && (named[0] == '*' || named[0] == ' ')) named.erase(0, 1);
        // For "HEX *./disk.img" the name starts as "*./disk.img", loses the "*", then the "./",
        // and matches "disk.img". The first matching line wins.
        if (named.rfind("./", 0) == 0) named.erase(0, 2);
        if (named == name) return Lower(line.substr(0, 64));
    }
    return {};
}

std::string PublishedSha256ForFile(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "disk.img" gives ".", "a/disk.img" gives "a", and "/disk.img" keeps its one slash, as an
    // empty folder name would lose the root.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Beside the user's image, read with the user's rights.
    const platform::UniqueFd fd(
        platform::UserOpen(folder + "/SHA256SUMS", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return {};
    struct stat info {};
    // O_NONBLOCK lets the open return at once even for a pipe; this test then turns away all but
    // regular files.
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    std::string text;
    char buffer[65536];
    // A list of sums is small; anything past 4 MiB is not one.
    for (ssize_t got; text.size() < (4u << 20) && (got = ::read(fd.Get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    return Sha256FromSums(text, name);
}

}  // namespace tarnwick
