#include "jobs/fetch/WebFetcher.h"

#include <cctype>
#include <cstring>
#include <system_error>

#include "common/Text.h"
#include "image/ByteStream.h"
#include "image/CompressedImage.h"
#include "log/Log.h"

namespace tarnwick {

namespace {

// The suffixes that name a compressed image, and what each names.
struct CompressedSuffix {
    const char* suffix;
    Compression kind;
};
constexpr CompressedSuffix CompressedSuffixes[] = {{".gz", Compression::Gzip},   {".xz", Compression::Xz},
                                                   {".zst", Compression::Zstd},  {".bz2", Compression::Bzip2},
                                                   {".zip", Compression::Zip}};

bool EndsWith(const std::string& text, const char* suffix) {
    const size_t length = std::strlen(suffix);
    return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

// An address whose name says one kind of compressed file, whose data does
// not begin as one: what its first bytes show is written, and the log says so.
void WarnOfMislabelledData(const std::string& url, Compression found) {
    const std::string name = Lower(remote::UrlFileName(url));
    for (const CompressedSuffix& named : CompressedSuffixes)
        if (EndsWith(name, named.suffix) && named.kind != found)
            LogWrite(LogNormal, "Warning: The name of %s ends in %s, but its data is not %s-compressed: %s%s.",
                     Printable(url).c_str(), named.suffix, CompressionName(named.kind),
                     found == Compression::None ? "it is written as it is" : "it is read as ",
                     found == Compression::None ? "" : CompressionName(found));
}

// A zip must be read from its end: it is downloaded into the cache first,
// its SHA-256 checked there, and written from the file.
bool DownloadZip(std::unique_ptr<remote::Download> download, ImageInput& input, std::string& file,
                 std::string& shown, std::string& driveStatus) {
    const std::string url = download->Url();
    LogWrite(LogNormal, "Image %s is a zip archive, which is read from its end: it is downloaded into the cache "
             "(%s) first.", Printable(url).c_str(), Printable(remote::DownloadCacheFolder()).c_str());
    remote::CachedCopy copy;
    std::string error;
    if (!remote::DownloadIntoCache(std::move(download), input.expectedSha256, copy, error)) {
        shown = error;
        LogText(LogNormal, error);
        driveStatus = error.rfind("Image checksum", 0) == 0 ? "Image checksum does not match." : "Download failed.";
        return false;
    }
    LogWrite(LogNormal, "Downloaded %s to %s: %llu bytes, SHA-256 %s.", Printable(url).c_str(),
             Printable(copy.path).c_str(), static_cast<unsigned long long>(copy.size), copy.sha256.c_str());
    file = copy.path;
    input.expectedSha256.clear();  // checked
    return true;
}

// The cache's copy of an address the server says has not changed: written
// as a file. Its SHA-256 is known from when it was downloaded.
bool UseCachedCopy(const std::string& url, const remote::CachedCopy& copy, ImageInput& input, std::string& file,
                   std::string& shown, std::string& driveStatus) {
    LogWrite(LogNormal, "Image %s has not changed on the server: it is written from its copy in the cache, %s "
             "(%llu bytes, SHA-256 %s).", Printable(url).c_str(), Printable(copy.path).c_str(),
             static_cast<unsigned long long>(copy.size), copy.sha256.empty() ? "unknown" : copy.sha256.c_str());
    file = copy.path;
    if (input.expectedSha256.empty() || copy.sha256.empty()) return true;  // a file's check, as it is read
    if (copy.sha256 != input.expectedSha256) {
        shown = ChecksumMismatchText(Printable(url), copy.sha256, input.expectedSha256) + " Nothing was written.";
        LogText(LogNormal, shown);
        driveStatus = "Image checksum does not match.";
        return false;
    }
    input.expectedSha256.clear();
    return true;
}

WebFetcher::Sums FetchSums(const std::string& url) {
    WebFetcher::Sums sums;
    sums.sha256 = remote::PublishedSha256ForUrl(url, sums.error);
    return sums;
}

// The names a map beside `url` may have, in the order they are tried:
// URL.bmap, then the URL without its compression suffix plus .bmap. Empty
// when a name cannot be made.
std::vector<std::string> MapAddresses(const std::string& url) {
    const std::string name = remote::UrlFileName(url);
    if (name.empty()) return {};
    std::vector<std::string> names{name + ".bmap"};
    for (const CompressedSuffix& named : CompressedSuffixes)
        if (EndsWith(name, named.suffix))
            names.push_back(name.substr(0, name.size() - std::strlen(named.suffix)) + ".bmap");
    std::vector<std::string> addresses;
    for (const std::string& candidate : names) {
        addresses.push_back(remote::UrlBeside(url, candidate));
        if (addresses.back().empty()) break;
    }
    return addresses;
}

WebFetcher::MapFile FetchMapFile(const std::string& url) {
    WebFetcher::MapFile map;
    map.url = url;
    if (!url.empty()) map.fetched = remote::FetchSmallFile(url, map.text, map.reason);
    return map;
}

WebFetcher::FirstAnswer FetchFirstAnswer(const std::string& url,
                                         std::shared_ptr<const std::atomic<bool>> unwanted = nullptr) {
    WebFetcher::FirstAnswer answer;
    answer.cached = remote::FindCachedCopy(url);
    answer.download = remote::Download::Open(url, answer.error, answer.cached ? &answer.cached->validators : nullptr,
                                             std::move(unwanted));
    return answer;
}

// `work` on a thread of its own; an invalid future when none can start
// (the caller then does the work itself, when it needs it).
template <class Work>
auto Ahead(Work work) -> std::future<decltype(work())> {
    try {
        return std::async(std::launch::async, std::move(work));
    } catch (const std::system_error&) {
        return {};
    }
}

// What a future brought, or `work` done now when it was not asked ahead.
template <class Result, class Work>
Result Taken(std::future<Result>& ahead, Work work) {
    if (ahead.valid()) return ahead.get();
    return work();
}

}  // namespace

std::shared_ptr<AddressFetcher> MakeWebFetcher() { return std::make_shared<WebFetcher>(); }

WebFetcher::~WebFetcher() { Drop(); }

void WebFetcher::Drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An image taken keeps its transfer; one never taken ends it.
    if (image_.valid() && imageUnwanted_) imageUnwanted_->store(true);
    prepared_.clear();
    sums_ = {};
    maps_.clear();
    image_ = {};
}

void WebFetcher::Prepare(const JobOptions& options) {
    Drop();
    const std::string url = options.imagePath;
    std::lock_guard<std::mutex> lock(mutex_);
    prepared_ = url;
    if (options.sha256.empty()) sums_ = Ahead([url] { return FetchSums(url); });
    if (options.useBlockMap)
        for (const std::string& address : MapAddresses(url)) maps_.push_back(Ahead([address] { return FetchMapFile(address); }));
    imageUnwanted_ = std::make_shared<std::atomic<bool>>(false);
    image_ = Ahead([url, unwanted = imageUnwanted_] { return FetchFirstAnswer(url, unwanted); });
}

std::string WebFetcher::PublishedSha256(const std::string& url, std::string& error) {
    std::future<Sums> ahead;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (url == prepared_) ahead = std::move(sums_);
    }
    Sums sums = Taken(ahead, [&] { return FetchSums(url); });
    error = std::move(sums.error);
    return sums.sha256;
}

bool WebFetcher::Open(const std::string& path, ImageInput& input, std::string& file, std::unique_ptr<ByteStream>& stream,
                      std::string& shown, std::string& driveStatus) {
    ImageFacts& facts = input.facts;
    std::future<FirstAnswer> ahead;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (path == prepared_) ahead = std::move(image_);
    }
    FirstAnswer answer = Taken(ahead, [&] { return FetchFirstAnswer(path); });
    std::string error = std::move(answer.error);
    const std::optional<remote::CachedCopy>& cached = answer.cached;
    std::unique_ptr<remote::Download> download = std::move(answer.download);
    if (!download) {
        shown = error;
        LogText(LogNormal, error);
        driveStatus = "Download failed.";
        return false;
    }
    if (download->NotModified()) return UseCachedCopy(path, *cached, input, file, shown, driveStatus);
    const std::optional<uint64_t> size = download->Size();
    if (!LookAtArrivingImage(
            path, size, [&download](std::string& failure) { return download->Peek(ImageHeaderSize, failure); },
            facts, shown, driveStatus))
        return false;
    WarnOfMislabelledData(path, facts.compression);
    if (facts.compression == Compression::Zip) return DownloadZip(std::move(download), input, file, shown, driveStatus);
    facts.fileSize = size.value_or(0);
    // Read as it arrives: its SHA-256 taken, its bytes kept in the cache
    // as they pass.
    const remote::Download& source = *download;
    input.progressNote = [meter = download->Meter()] { return meter->Note(); };
    auto checked = std::make_unique<Sha256Stream>(std::move(download), input.expectedSha256, Printable(path));
    Sha256Stream* digest = checked.get();
    LogStreamEnd(*digest, path, input.expectedSha256);
    stream = std::make_unique<remote::CacheTee>(std::move(checked), source, digest);
    return true;
}

bool WebFetcher::MapTextBeside(const std::string& url, std::string& text, std::string& mapUrl) {
    std::vector<std::future<MapFile>> ahead;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (url == prepared_) ahead = std::move(maps_);
    }
    const std::vector<std::string> addresses = MapAddresses(url);
    if (ahead.size() != addresses.size()) ahead.clear();  // not asked ahead, or not wholly
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (addresses[i].empty()) return false;
        std::future<MapFile> none;
        MapFile map = Taken(ahead.empty() ? none : ahead[i], [&] { return FetchMapFile(addresses[i]); });
        switch (map.fetched) {
            case remote::Fetched::Missing: continue;
            case remote::Fetched::Failed:
                LogWrite(LogNormal, "Block map %s could not be fetched (%s): the image is written whole.",
                         Printable(map.url).c_str(), map.reason.c_str());
                return false;
            case remote::Fetched::Found: break;
        }
        text = std::move(map.text);
        mapUrl = map.url;
        return true;
    }
    return false;
}

}  // namespace tarnwick
