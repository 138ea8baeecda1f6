// An image's bytes handed from one process to another over a socket: the
// process that fetched them (the window, with its user's rights and
// network) sends them in pieces, the one that writes the drives (the
// helper) reads them as a ByteStream. Each piece is a 4-byte big-endian
// length and that many bytes; a length of 0 is the stream's end, and
// StreamCut followed by a length and a text is a failure with its reason.
// A socket that ends without either is a failure: a stream is never taken
// as whole because its sender went away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/ByteStream.h"
#include "platform/linux/Descriptor.h"

namespace tarnwick {

// The largest piece, and the longest reason of a failure.
inline constexpr uint32_t HandedPieceBytes = 1u << 20;
inline constexpr uint32_t HandedReasonBytes = 1024;

// Reads the stream handed at `socket` (owned from here on). `size` is the
// stream's length when its sender knows it; fewer or more bytes fail it.
// A read waits for the sender, giving up when the run is aborted.
class HandedStream final : public ByteStream {
public:
    HandedStream(int socket, std::optional<uint64_t> size);
    ~HandedStream() override;
    HandedStream(const HandedStream&) = delete;
    HandedStream& operator=(const HandedStream&) = delete;

    StreamRead Read(uint8_t* buffer, size_t length) override;
    std::optional<uint64_t> Size() const override { return size_; }
    // The first bytes of the stream, up to `length`, without taking them:
    // the next reads give them again. Fewer at the stream's end; empty
    // with `error` on a failure.
    std::vector<uint8_t> Peek(size_t length, std::string& error);

private:
    // The next piece into pending_; false at the end or on a failure.
    bool NextPiece(StreamRead& result);
    bool ReadExactly(uint8_t* data, size_t length, StreamRead& result);

    platform::UniqueFd socket_;
    std::optional<uint64_t> size_;
    std::vector<uint8_t> pending_;
    size_t taken_ = 0;
    uint64_t received_ = 0;
    bool ended_ = false;
    StreamRead failure_;
};

// The sender's side. False once the reader has gone (its socket closed):
// nothing more is sent. Never raises SIGPIPE.
bool SendHandedPiece(int socket, const uint8_t* data, size_t length);
bool SendHandedEnd(int socket);
bool SendHandedFailure(int socket, const std::string& reason);

}  // namespace tarnwick
