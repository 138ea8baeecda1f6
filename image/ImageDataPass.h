// The image's own checks, taken once for a whole run however many drives it
// writes: one pass over the image file on a thread of its own (through the
// page cache, which the drives' copies share), from the run's start, side
// by side with the copies. For a whole image it takes MD5, SHA-1 and the
// byte sum of the data; for a block map, each range's checksum, checked
// against the map's until the first that differs. Every drive's
// verification waits for what it needs of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "image/Verification.h"

namespace tarnwick {

struct BlockMap;

class ImageDataPass final : public RunImageChecks {
public:
    // The data of the image file at `path` (`size` bytes from `base`); with
    // `map`, only its ranges. `byteSum`: the whole image's byte sum is
    // wanted too (a header that goes by it). Nothing is read before Begin.
    ImageDataPass(std::string path, uint64_t base, uint64_t size, std::shared_ptr<const BlockMap> map,
                  bool byteSum = true);
    ~ImageDataPass() override;  // stops the pass where it is
    ImageDataPass(const ImageDataPass&) = delete;
    ImageDataPass& operator=(const ImageDataPass&) = delete;

    // Starts the pass; once for the run, later calls do nothing.
    void Begin();

    // False once the pass has ended short of its checks (a failed read, no
    // memory, an abort): a later run needs a pass of its own.
    bool Usable() const;

    bool WholeImage(DriveRecord& drive, ImageDigests& digests) override;
    bool MapRange(DriveRecord& drive, size_t index, std::string& checksum) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick
