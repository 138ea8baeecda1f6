// Images given by their address, fetched by this process over libcurl with
// its user's rights, proxies and cache (the command line, the station, the
// window): the download, the cache's copy, a zip downloaded into the cache
// first, the SHA256SUMS and the block map beside the address.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "image/remote/Download.h"
#include "image/remote/DownloadCache.h"
#include "jobs/write/ImageInput.h"

namespace tarnwick {

// Prepare asks for the SHA256SUMS, each name the map may have and the
// image's first answer at once, each on a thread of its own; the calls
// after it take what came for that address (and ask themselves for any
// other). What was asked and not taken is dropped with the fetcher or the
// next Prepare: a file beside the image within its short limit, the image
// within about a second.
class WebFetcher final : public AddressFetcher {
public:
    ~WebFetcher() override;
    void Prepare(const JobOptions& options) override;
    std::string PublishedSha256(const std::string& url, std::string& error) override;
    bool Open(const std::string& url, ImageInput& input, std::string& file, std::unique_ptr<ByteStream>& stream,
              std::string& shown, std::string& driveStatus) override;
    bool MapTextBeside(const std::string& url, std::string& text, std::string& mapUrl) override;

    struct Sums {
        std::string sha256;
        std::string error;
    };
    struct MapFile {
        std::string url;
        remote::Fetched fetched = remote::Fetched::Missing;
        std::string text;
        std::string reason;
    };
    struct FirstAnswer {
        std::optional<remote::CachedCopy> cached;
        std::unique_ptr<remote::Download> download;
        std::string error;
    };

private:
    void Drop();

    std::mutex mutex_;
    std::string prepared_;  // the address asked for ahead; empty: none
    std::future<Sums> sums_;
    std::vector<std::future<MapFile>> maps_;  // in the order the names are tried
    std::future<FirstAnswer> image_;
    // Set when the image asked for ahead is dropped untaken.
    std::shared_ptr<std::atomic<bool>> imageUnwanted_;
};

std::shared_ptr<AddressFetcher> MakeWebFetcher();

}  // namespace tarnwick
