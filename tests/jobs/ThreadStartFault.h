// Thread starts that fail on purpose, as when the system has no thread to
// give: while armed, a std::thread whose callable's type name holds the
// text given (a lambda's type names the function it was written in, say
// "DecodedImage") fails to start with EAGAIN. Every other thread starts.
#pragma once

namespace tarnwick::test {

class FailedThreadStarts {
public:
    explicit FailedThreadStarts(const char* typeNameHolds);
    ~FailedThreadStarts();
    FailedThreadStarts(const FailedThreadStarts&) = delete;
    FailedThreadStarts& operator=(const FailedThreadStarts&) = delete;
    // The thread starts refused so far.
    int Refused() const;
};

}  // namespace tarnwick::test
