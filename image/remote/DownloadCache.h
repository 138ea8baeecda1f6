// The download cache: every image downloaded whole (and, with an expected
// SHA-256, found right) is kept in the cache folder with what the server
// said of it, and written from there again while a conditional request
// says the file has not changed (304). At most CacheLimit bytes are kept;
// the copies used longest ago go first. A failure to keep a copy is never
// the run's: the run goes on, the copy is not kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "image/ByteStream.h"
#include "image/remote/Download.h"
#include "platform/linux/Descriptor.h"

namespace tarnwick::remote {

constexpr uint64_t CacheLimit = 16ull << 30;  // 16 GiB

// A copy kept for an address.
struct CachedCopy {
    std::string path;  // the file
    Validators validators;
    uint64_t size = 0;
    std::string sha256;
};

// The copy kept for `url`, when there is one whole; its use is noted, so
// that it is the last to go.
std::optional<CachedCopy> FindCachedCopy(const std::string& url);

// `download` read through (the stream the caller reads), its bytes kept as
// they pass in a file beside the cache's copy of the address; at the
// stream's end, when it ended well, the file becomes the copy, with the
// download's validators and `digest`'s SHA-256 (the stream below, which
// takes it). `digest` may be the stream itself or null (no SHA-256 kept).
class CacheTee final : public ByteStream {
public:
    CacheTee(std::unique_ptr<ByteStream> inner, const Download& download, const Sha256Stream* digest);
    ~CacheTee() override;
    StreamRead Read(uint8_t* buffer, size_t length) override;
    std::optional<uint64_t> Size() const override { return inner_->Size(); }
    void Cancel() override { inner_->Cancel(); }

private:
    void Keep();
    void Drop();
    std::unique_ptr<ByteStream> inner_;
    std::string url_;
    Validators validators_;
    const Sha256Stream* digest_;
    std::string temporary_;
    platform::UniqueFd fd_;
    uint64_t written_ = 0;
};

// The download `stream` (a Sha256Stream over the download) read whole into
// the cache's copy of `download`'s address. False with `error` (the whole
// text) when the download fails or its SHA-256 is not `expected`.
bool DownloadIntoCache(std::unique_ptr<Download> download, const std::string& expected, CachedCopy& copy,
                       std::string& error);

}  // namespace tarnwick::remote
