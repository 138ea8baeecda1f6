// Images given by their address, fetched by this process over libcurl with
// its user's rights, proxies and cache (the command line, the station, the
// window): the download, the cache's copy, a zip downloaded into the cache
// first, the SHA256SUMS and the block map beside the address.
#pragma once

#include <memory>
#include <string>

#include "jobs/write/ImageInput.h"

namespace tarnwick {

class WebFetcher final : public AddressFetcher {
public:
    std::string PublishedSha256(const std::string& url, std::string& error) override;
    bool Open(const std::string& url, ImageInput& input, std::string& file, std::unique_ptr<ByteStream>& stream,
              std::string& shown, std::string& driveStatus) override;
    bool MapTextBeside(const std::string& url, std::string& text, std::string& mapUrl) override;
};

std::shared_ptr<AddressFetcher> MakeWebFetcher();

}  // namespace tarnwick
