#include "helper/protocol/Frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarnwick::helper {

namespace {

void CloseAll(std::vector<int>& descriptors) {
    for (int fd : descriptors) ::close(fd);
    descriptors.clear();
}

// Takes the descriptors of one received message; false when the kernel had
// to cut them (more than the buffer holds).
bool TakeDescriptors(msghdr& header, std::vector<int>& into) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            into.push_back(fd);
        }
    }
    return (header.msg_flags & MSG_CTRUNC) == 0;
}

enum class Read { Whole, Closed, Cut };

// Reads exactly `length` bytes, keeping every descriptor that comes.
Read ReadExactly(int socket, char* data, size_t length, std::vector<int>& descriptors) {
    size_t done = 0;
    while (done < length) {
        iovec part{data + done, length - done};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxFrameDescriptors)];
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Read::Closed;
        if (!TakeDescriptors(header, descriptors)) return Read::Cut;
        done += static_cast<size_t>(n);
    }
    return Read::Whole;
}

// The deepest nesting of the JSON text `body`, counted without parsing it,
// so that a frame nested too deep is refused before anything walks it.
// Brackets inside strings do not count.
int NestingDepth(const std::string& body) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (const char c : body) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}') --depth;
    }
    return deepest;
}

// Whether any text of `value` (a key or a string) holds a NUL: a name
// with one would be cut short by every call that takes a C string.
bool HoldsNul(const nlohmann::json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (value.is_object()) {
        for (const auto& [key, item] : value.items())
            if (key.find('\0') != std::string::npos || HoldsNul(item)) return true;
        return false;
    }
    if (value.is_array())
        for (const nlohmann::json& item : value)
            if (HoldsNul(item)) return true;
    return false;
}

}  // namespace

std::string FrameBody(const nlohmann::json& message) {
    // A text from outside (a serial, a label) may hold bytes that are not
    // UTF-8: they go as U+FFFD rather than fail the frame.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool SendFrame(int socket, const nlohmann::json& message, const std::vector<int>& descriptors) {
    return SendFrameBody(socket, FrameBody(message), descriptors);
}

bool SendFrameBody(int socket, const std::string& body, const std::vector<int>& descriptors) {
    if (body.size() > MaxFrameBytes || descriptors.size() > static_cast<size_t>(MaxFrameDescriptors)) {
        errno = EMSGSIZE;
        return false;
    }
    const uint32_t length = static_cast<uint32_t>(body.size());
    std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                      static_cast<char>(length >> 8), static_cast<char>(length)};
    frame += body;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxFrameDescriptors)] = {};
    size_t done = 0;
    bool first = true;
    while (done < frame.size()) {
        iovec part{frame.data() + done, frame.size() - done};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        if (first && !descriptors.empty()) {
            header.msg_control = control;
            header.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
            cmsghdr* c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
            std::memcpy(CMSG_DATA(c), descriptors.data(), sizeof(int) * descriptors.size());
        }
        const ssize_t n = ::sendmsg(socket, &header, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        first = false;
        done += static_cast<size_t>(n);
    }
    return true;
}

Received ReceiveFrame(int socket, Frame& frame, std::string& problem) {
    frame = Frame{};
    unsigned char prefix[4];
    Read read = ReadExactly(socket, reinterpret_cast<char*>(prefix), sizeof prefix, frame.descriptors);
    uint32_t length = 0;
    if (read == Read::Whole) {
        length = static_cast<uint32_t>(prefix[0]) << 24 | static_cast<uint32_t>(prefix[1]) << 16 |
                 static_cast<uint32_t>(prefix[2]) << 8 | prefix[3];
        if (length > MaxFrameBytes) {
            CloseAll(frame.descriptors);
            problem = "a frame of " + std::to_string(length) + " bytes, more than " + std::to_string(MaxFrameBytes);
            return Received::Refused;
        }
    }
    std::string body(length, '\0');
    if (read == Read::Whole) read = ReadExactly(socket, body.data(), body.size(), frame.descriptors);
    if (read == Read::Closed) {
        CloseAll(frame.descriptors);
        return Received::Closed;
    }
    if (read == Read::Cut || frame.descriptors.size() > static_cast<size_t>(MaxFrameDescriptors)) {
        CloseAll(frame.descriptors);
        problem = "a frame with more descriptors than " + std::to_string(MaxFrameDescriptors);
        return Received::Refused;
    }
    if (NestingDepth(body) > MaxFrameDepth) {
        CloseAll(frame.descriptors);
        problem = "a frame nested deeper than " + std::to_string(MaxFrameDepth) + " levels";
        return Received::Refused;
    }
    // A strict parse: one JSON value and nothing but white space after it.
    frame.message = nlohmann::json::parse(body, nullptr, false);
    if (frame.message.is_discarded() || !frame.message.is_object()) {
        CloseAll(frame.descriptors);
        frame.message = nlohmann::json();
        problem = "a frame that is not one JSON object";
        return Received::Refused;
    }
    if (HoldsNul(frame.message)) {
        CloseAll(frame.descriptors);
        frame.message = nlohmann::json();
        problem = "a frame with a NUL inside a text";
        return Received::Refused;
    }
    return Received::Frame;
}

}  // namespace tarnwick::helper
