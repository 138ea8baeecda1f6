#include <cstring>

#include "common/Text.h"
#include "log/Log.h"

namespace tarnwick {

std::string FormatSystemError(int errorCode, const char* subject, size_t capacity) {
    // The subject may be a path the user gave: it cannot break the line.
    std::string text = Format(capacity, "ERROR: %s Failed with error code %d: ",
                              subject ? ControlsEscaped(subject).c_str() : "", errorCode);
    char buffer[256];
    // The GNU strerror_r returns the text, which may not be the buffer.
    const char* message = strerror_r(errorCode, buffer, sizeof buffer);
    text += (message && *message) ? message : "Unknown Error";
    text += "\r\n";
    return CutToFit(std::move(text), capacity);
}

}  // namespace tarnwick
