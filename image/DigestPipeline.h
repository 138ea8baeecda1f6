// MD5, SHA-1 and byte sum of a stream of blocks, each digest on a thread of
// its own (the byte sum with SHA-1, the faster one), so that reading the
// next block and hashing the last ones overlap. The blocks go through a small ring of page-aligned buffers that the pipeline
// owns: the reader fills the next free buffer, hands it over and goes on
// with the one after, so memory stays a few buffers however long the stream.
// Both digests see the blocks in the order they were handed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnwick {

class DigestPipeline {
public:
    static constexpr size_t BufferCount = 3;

    // Allocates the buffers, each of `bufferLength` bytes, and starts the
    // two hashing threads (without them it hashes on the caller's thread).
    // Without `byteSum` the byte sum is not taken (Finish gives 0); with
    // `sha256`, a third thread takes SHA-256 too.
    explicit DigestPipeline(size_t bufferLength, bool byteSum = true, bool sha256 = false);
    ~DigestPipeline();  // stops the threads; blocks not yet hashed are dropped
    DigestPipeline(const DigestPipeline&) = delete;
    DigestPipeline& operator=(const DigestPipeline&) = delete;

    // False when the buffers could not be allocated; AllocationError() is
    // the errno of that failure.
    bool Ok() const;
    int AllocationError() const;

    // The buffer to fill next, page-aligned; waits until both digests are
    // done with what it held before.
    uint8_t* NextBuffer();

    // Hands `length` bytes at `data`, which lie in the buffer NextBuffer gave
    // last, to both digests. The buffer must not be written again before a
    // later NextBuffer returns it.
    void Submit(const uint8_t* data, size_t length);

    // Waits until every block handed over is hashed and gives the two
    // digests as upper-case hexadecimal text and the byte sum. Once only.
    void Finish(std::string& md5Text, std::string& sha1Text, uint64_t& byteSum);

    // After Finish: the SHA-256 as lower-case hexadecimal text (as
    // sha256sum writes it), empty without its lane.
    const std::string& Sha256Text() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick
