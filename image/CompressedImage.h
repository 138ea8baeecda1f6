// Images published compressed: the kind of a file told by its first bytes,
// and one decoder per kind over the format's own library, giving the image's
// bytes in order. A decoder never logs; it returns the library's reason.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "image/ByteStream.h"

namespace tarnwick {

enum class Compression { None, Gzip, Xz, Zstd, Bzip2, Zip };

// "gzip", "xz", "zstd", "bzip2", "zip"; "none".
const char* CompressionName(Compression kind);

// The kind shown by a file's first bytes (at least 6 of them for xz). A zip
// archive is Zip whatever it holds; OpenImageDecoder tells whether it holds
// exactly one file.
Compression DetectCompression(const uint8_t* first, size_t length);

// What one Read gave: `bytes` decoded bytes, `end` once the image's last byte
// was given, `error` the decoder's reason when the data is corrupt or the
// file could not be read (the bytes given before it are good).
struct DecodeResult {
    size_t bytes = 0;
    bool end = false;
    std::string error;
};

class ImageDecoder {
public:
    virtual ~ImageDecoder() = default;
    // Fills `buffer` with up to `length` decoded bytes; fewer only at the end
    // or at an error.
    virtual DecodeResult Read(uint8_t* buffer, size_t length) = 0;
    // The image's size where the container states it (xz index, zstd frame
    // headers, zip central directory).
    std::optional<uint64_t> StatedSize() const { return statedSize_; }
    // Bytes of the compressed file consumed so far; safe from any thread.
    uint64_t CompressedBytesRead() const { return compressedRead_.load(); }
    // Details for the log: threads, blocks, the archive's member.
    const std::string& Description() const { return description_; }
    // The stream carries no check of its data that the decoder can verify
    // (an xz stream of check type none or a reserved one): damage that
    // still decodes goes unseen. Known from the container's index, or once
    // the stream's header has been read.
    bool Unchecked() const { return unchecked_.load(); }
    // Once the image has ended: the rest of the input is read (bytes after
    // the last frame, which the format ignores), so that a check of the
    // whole input (its SHA-256) is made and a broken download is told.
    // Empty when the input ended well, else the input's reason.
    virtual std::string FinishInput() { return {}; }
    // Why the input stopped short, once a Read gave an error: a decoder's
    // own reason is None.
    StreamFailure InputFailure() const { return inputFailure_.load(); }

protected:
    std::atomic<StreamFailure> inputFailure_{StreamFailure::None};
    std::optional<uint64_t> statedSize_;
    std::atomic<bool> unchecked_{false};
    std::atomic<uint64_t> compressedRead_{0};
    std::string description_;
};

// A decoder for the image file open at `fd` (read from its start; the
// decoder owns the descriptor from here on, also on failure). Null with
// `error` when the container cannot be read: a zip without exactly one file,
// a library that refuses to start.
std::unique_ptr<ImageDecoder> OpenImageDecoder(int fd, Compression kind, std::string& error);

// A decoder reading `input` (owned from here on). Compression::None is the
// identity: the input's bytes as they are, its size the input's. A zip
// needs its end first: only a file's stream (one with a Descriptor) is
// one; anything else gives null with `error`. The xz index and zstd's
// frame sizes are read only from a file.
std::unique_ptr<ImageDecoder> OpenStreamDecoder(std::unique_ptr<ByteStream> input, Compression kind,
                                                std::string& error);

// What a zip archive's central directory tells: the number of files in it
// (directories not counted), or -1 when it cannot be read. `damaged` then
// tells a directory that is not there whole (a truncated or corrupt
// archive) from a file that could not be opened or read; `reason` is
// libzip's. For the set-up's choice between a zip to decode, a damaged one
// to refuse, and a file of several files written as it stands.
struct ZipDirectory {
    int files = -1;
    bool damaged = false;
    std::string reason;
};
ZipDirectory ReadZipDirectory(const std::string& path);

}  // namespace tarnwick
