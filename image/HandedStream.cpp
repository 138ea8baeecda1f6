/*
 * Frames an image's bytes for a socket and reads them back on the other side. The Send functions
 * write length headers and data; Read serves bytes from pending_ and, once that is used up, has
 * NextPiece fetch and check another piece through ReadExactly. taken_ marks how much of pending_
 * has been given out, and received_ counts the data bytes taken off the socket, whether or not
 * they were read yet. Peek fills pending_ further and rewinds taken_. A failure is kept in
 * failure_, since the position within the stream is lost after one.
 */
#include "image/HandedStream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/ProcessState.h"

namespace tarnwick {

namespace {

// Cannot be mistaken for a piece's length, which is at most 1048576.
constexpr uint32_t StreamCut = 0xFFFFFFFFu;

// Highest byte first: a length of 1048576 (0x00100000) goes out as 00 10 00 00.
void PutLength(uint8_t* out, uint32_t n) {
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
}

uint32_t GetLength(const uint8_t* in) {
    // Widened before the shift, as a byte of 0x80 or more shifted by 24 would not fit a signed
    // int.
    return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
           static_cast<uint32_t>(in[2]) << 8 | static_cast<uint32_t>(in[3]);
}

// send may take only part of the data, so it is repeated for the rest. MSG_NOSIGNAL turns a closed
// peer into an error return.
bool SendAll(int socket, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(socket, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The sender's reason, as a text of this process: no control characters.
std::string Cleaned(std::string text) {
    // Compared as unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not negative and are
    // kept.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

}  // namespace

HandedStream::HandedStream(int socket, std::optional<uint64_t> size) : socket_(socket), size_(size) {}

HandedStream::~HandedStream() = default;

// True only when all `length` bytes have come. On false, some may already be consumed, so the
// caller cannot try again from the same place.
bool HandedStream::ReadExactly(uint8_t* data, size_t length, StreamRead& result) {
    while (length > 0) {
        // What has come already is taken at once; only an empty socket is
        // waited for, a little at a time, so that an abort is heard.
        const ssize_t n = ::recv(socket_.Get(), data, length, MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            result.failure = StreamFailure::Download;
            result.error = "The image's stream from the window ended before the image did.";
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            result.failure = StreamFailure::Download;
            result.error = std::string("The image's stream from the window failed: ") + std::strerror(errno) + ".";
            return false;
        }
        pollfd ready{socket_.Get(), POLLIN, 0};
        // Waits at most 100 ms. A hang-up or socket error also counts as ready, and the next recv
        // then tells which it was.
        const int got = ::poll(&ready, 1, 100);
        if (got < 0 && errno != EINTR) {
            result.failure = StreamFailure::Download;
            result.error = std::string("The image's stream from the window failed: ") + std::strerror(errno) + ".";
            return false;
        }
        // Reached after a timeout or an interrupted wait, so an abort is noticed while the sender
        // is silent.
        if (got <= 0 && runState.load() == RunState::Aborting) {
            result.failure = StreamFailure::Download;
            result.error = "The image's stream from the window was left: the run was aborted.";
            return false;
        }
    }
    return true;
}

// False has two meanings, told apart by result.failure: None is the regular end, anything else a
// failure.
bool HandedStream::NextPiece(StreamRead& result) {
    uint8_t head[4];
    if (!ReadExactly(head, sizeof head, result)) return false;
    const uint32_t length = GetLength(head);
    if (length == 0) {
        ended_ = true;
        if (size_ && received_ != *size_) {
            result.failure = StreamFailure::Download;
            result.error = "The image's stream from the window ended after " + std::to_string(received_) +
                           " bytes, not the " + std::to_string(*size_) + " its server stated.";
            return false;
        }
        return false;
    }
    // Tested before the size limit, which this value exceeds too.
    if (length == StreamCut) {
        uint8_t said[4];
        if (!ReadExactly(said, sizeof said, result)) return false;
        // Capped, so that the length the sender states cannot ask for more than 1024 bytes of
        // memory. Any text beyond that stays unread, which does no harm as nothing is read after a
        // failure.
        std::string reason(std::min(GetLength(said), HandedReasonBytes), '\0');
        if (!ReadExactly(reinterpret_cast<uint8_t*>(reason.data()), reason.size(), result)) return false;
        result.failure = StreamFailure::Download;
        result.error = Cleaned(reason);
        return false;
    }
    if (length > HandedPieceBytes) {
        result.failure = StreamFailure::Download;
        result.error = "The image's stream from the window holds a piece larger than the protocol allows.";
        return false;
    }
    // Checked before the piece is read: with a size of 1500000 and 1048576 received, a piece of
    // 500000 would make 1548576 and fails.
    if (size_ && received_ + length > *size_) {
        result.failure = StreamFailure::Download;
        result.error = "The image's stream from the window holds more bytes than the " + std::to_string(*size_) +
                       " its server stated.";
        return false;
    }
    // Overwrites what pending_ held, so callers must have used or copied its unread bytes.
    pending_.resize(length);
    taken_ = 0;
    if (!ReadExactly(pending_.data(), length, result)) return false;
    received_ += length;
    return true;
}

// Gives at most what is left of one piece, so fewer bytes than asked for is no sign of the end: a
// piece of 10 read 4 at a time gives 4, 4 and 2.
StreamRead HandedStream::Read(uint8_t* buffer, size_t length) {
    StreamRead result;
    if (failure_.failure != StreamFailure::None) return failure_;
    while (taken_ == pending_.size()) {
        if (ended_) {
            result.end = true;
            return result;
        }
        pending_.clear();
        taken_ = 0;
        if (!NextPiece(result)) {
            // Kept so that each later Read reports the same failure instead of taking leftover
            // bytes for a header.
            if (result.failure != StreamFailure::None) failure_ = result;
            result.end = result.failure == StreamFailure::None;
            return result;
        }
    }
    result.bytes = std::min(length, pending_.size() - taken_);
    std::memcpy(buffer, pending_.data() + taken_, result.bytes);
    taken_ += result.bytes;
    return result;
}

std::vector<uint8_t> HandedStream::Peek(size_t length, std::string& error) {
    // The pieces read ahead are kept in pending_, the first of them unread.
    std::vector<uint8_t> ahead(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), pending_.end());
    while (ahead.size() < length && !ended_) {
        StreamRead result;
        if (!NextPiece(result)) {
            if (result.failure != StreamFailure::None) {
                failure_ = result;
                error = result.error;
                return {};
            }
            break;
        }
        // NextPiece replaces pending_ each time, so the pieces are gathered here.
        ahead.insert(ahead.end(), pending_.begin(), pending_.end());
    }
    // Everything gathered goes back as unread, not just the part returned: Peek(16) over two
    // pieces of 10 returns 16 bytes and leaves all 20 for Read.
    pending_ = ahead;
    taken_ = 0;
    return {ahead.begin(), ahead.begin() + static_cast<std::ptrdiff_t>(std::min(length, ahead.size()))};
}

// Splits data over the limit, 2.5 MiB into pieces of 1, 1 and 0.5 MiB. Empty data sends nothing,
// as a header of 0 would end the stream.
bool SendHandedPiece(int socket, const uint8_t* data, size_t length) {
    while (length > 0) {
        const auto piece = static_cast<uint32_t>(std::min<size_t>(length, HandedPieceBytes));
        uint8_t head[4];
        PutLength(head, piece);
        if (!SendAll(socket, head, sizeof head) || !SendAll(socket, data, piece)) return false;
        data += piece;
        length -= piece;
    }
    return true;
}

bool SendHandedEnd(int socket) {
    uint8_t head[4];
    PutLength(head, 0);
    return SendAll(socket, head, sizeof head);
}

bool SendHandedFailure(int socket, const std::string& reason) {
    // Cut to the length the reader accepts. An empty reason still sends both header words, which
    // NextPiece reads one after the other.
    const auto length = static_cast<uint32_t>(std::min<size_t>(reason.size(), HandedReasonBytes));
    uint8_t head[8];
    PutLength(head, StreamCut);
    PutLength(head + 4, length);
    return SendAll(socket, head, sizeof head) &&
           SendAll(socket, reinterpret_cast<const uint8_t*>(reason.data()), length);
}

}  // namespace tarnwick
