// The frames the window and the helper exchange over their socket pair: a
// 4-byte big-endian length, then that many bytes of one JSON object. Open
// descriptors travel beside a frame (SCM_RIGHTS), attached to its first byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::helper {

// The largest frame either side accepts: a drive list of 32 drives with
// their partitions is far below it.
inline constexpr uint32_t MaxFrameBytes = 1u << 20;
// The most descriptors one frame may carry.
inline constexpr int MaxFrameDescriptors = 4;
// The deepest nesting of arrays and objects a frame may hold: every message
// is a few levels deep, and a deeper one is never walked.
inline constexpr int MaxFrameDepth = 32;

struct Frame {
    nlohmann::json message;  // always an object
    std::vector<int> descriptors;  // the receiver's to close
};

// Sends one frame, whole, with `descriptors` beside it. False with errno
// when the socket fails (EPIPE once the peer is gone, never SIGPIPE).
bool SendFrame(int socket, const nlohmann::json& message, const std::vector<int>& descriptors = {});
// The same with the message already dumped (`body`, at most MaxFrameBytes).
bool SendFrameBody(int socket, const std::string& body, const std::vector<int>& descriptors = {});
// A message as its frame carries it; a text that is not UTF-8 goes as U+FFFD.
std::string FrameBody(const nlohmann::json& message);

enum class Received { Frame, Closed, Refused };

// Reads one frame. Closed: the peer closed its end (or the socket failed)
// at a frame's boundary or inside one. Refused: a frame longer than
// MaxFrameBytes, text that is not one JSON object (nothing may follow it),
// nesting deeper than MaxFrameDepth, a text holding a NUL, or too many
// descriptors; `problem` says which, never quoting the frame, and the
// caller is to drop the connection. Every
// descriptor that came with a refused frame is closed.
Received ReceiveFrame(int socket, Frame& frame, std::string& problem);

}  // namespace tarnwick::helper
