// The bytes of an image file as they are read, in order, from wherever they
// come: a file on disk, or a download. The decoders read their compressed
// input through it; a raw image read the same way is decoded by an
// identity decoder. A stream never logs; a failure carries its reason and
// what kind of failure it is, so that the drives can say which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnwick {

// Why a stream stopped short. Read: the file could not be read. Download:
// the transfer failed and could not be resumed. Checksum: every byte came,
// but the stream's SHA-256 is not the one expected.
enum class StreamFailure { None, Read, Download, Checksum };

struct StreamRead {
    size_t bytes = 0;  // at least one unless `end` or a failure
    bool end = false;  // no byte comes after these
    StreamFailure failure = StreamFailure::None;
    std::string error;  // the reason, with a failure
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Up to `length` bytes, waiting for at least one.
    virtual StreamRead Read(uint8_t* buffer, size_t length) = 0;
    // The stream's whole length where it is known (a file's size, a
    // download's Content-Length).
    virtual std::optional<uint64_t> Size() const = 0;
    // A file read from its start: its descriptor, for a decoder that looks
    // at the whole file first (the xz index, zstd's frame sizes) at offsets
    // of its own (never the file's offset, which the stream does not use).
    // -1 for a stream that can be read only once.
    virtual int Descriptor() const { return -1; }
    // Makes a Read waiting on another thread, and every later one, give up
    // (a download's); a file's read does not wait and ignores it.
    virtual void Cancel() {}
};

// The file open at `fd` (owned from here on), read from its start at
// offsets of its own; a pipe or socket is read as it comes, once.
std::unique_ptr<ByteStream> FileStream(int fd);

// `inner` with its SHA-256 taken as it is read. At its end, with an
// `expected` digest (lower-case hex), a different one ends the stream with
// a Checksum failure ("Image checksum does not match: NAME has SHA-256 ...,
// not ..."); `Sha256()` gives the digest then. `name` is the image's name
// for the texts.
class Sha256Stream final : public ByteStream {
public:
    Sha256Stream(std::unique_ptr<ByteStream> inner, std::string expected, std::string name);
    ~Sha256Stream() override;
    StreamRead Read(uint8_t* buffer, size_t length) override;
    std::optional<uint64_t> Size() const override { return inner_->Size(); }
    // A file's descriptor is the inner file's: a decoder's look at the
    // whole file reads past the digest, which takes only what is read.
    int Descriptor() const override { return inner_->Descriptor(); }
    void Cancel() override { inner_->Cancel(); }
    // Called once, on the reading thread, when the inner stream has ended
    // well: its length and SHA-256, whether or not it was expected.
    void OnEnd(std::function<void(uint64_t bytes, const std::string& sha256)> told) { onEnd_ = std::move(told); }
    // Lower-case hex, once the end was read; empty before.
    const std::string& Sha256() const { return digest_; }
    uint64_t BytesRead() const { return count_; }

private:
    struct State;
    std::unique_ptr<ByteStream> inner_;
    std::unique_ptr<State> state_;
    std::string expected_;
    std::string name_;
    std::string digest_;
    uint64_t count_ = 0;
    bool failed_ = false;
    std::function<void(uint64_t, const std::string&)> onEnd_;
};

// The SHA-256 of the file open at `fd`, read from its start (lower-case
// hex); empty with `error` when it cannot be read.
std::string FileSha256(int fd, std::string& error);

// Whether `text` is a SHA-256 in hex (64 digits, either case).
bool IsSha256Hex(const std::string& text);

// The digest a SHA256SUMS file (lines "HEX  NAME" or "HEX *NAME") gives for
// `name`, lower-case; empty when it names no such file.
std::string Sha256FromSums(const std::string& sums, const std::string& name);

// The SHA256SUMS beside the image file at `path`, read for the image's
// name; empty when there is none or it does not name the image.
std::string PublishedSha256ForFile(const std::string& path);

// "Image checksum does not match: NAME has SHA-256 GOT, not EXPECTED."
std::string ChecksumMismatchText(const std::string& name, const std::string& got, const std::string& expected);

}  // namespace tarnwick
