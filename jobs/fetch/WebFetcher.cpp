/*
 * Turns an address into something a write job can read: a path in `file` or a live `stream`. Open
 * sends the validators of a cached copy with its request; an unchanged answer yields the cached
 * file, a zip is first downloaded whole, and other data streams through a SHA-256 check and a tee
 * into the cache. Failures in Open fill `shown` for the user and `driveStatus` for the drive. A
 * checksum already verified is cleared from the input, which tells later steps that no check is
 * owed. MapTextBeside works on its own, from the address alone.
 */
#include "jobs/fetch/WebFetcher.h"

#include <cctype>
#include <cstring>

#include "common/Text.h"
#include "image/ByteStream.h"
#include "image/CompressedImage.h"
#include "image/remote/Download.h"
#include "image/remote/DownloadCache.h"
#include "log/Log.h"

namespace tarnwick {

namespace {

// The suffixes that name a compressed image, and what each names.
struct CompressedSuffix {
    const char* suffix;
    Compression kind;
};
// Entries are lower case and keep their dot. None is the ending of another, so a name matches at
// most one of them.
constexpr CompressedSuffix CompressedSuffixes[] = {{".gz", Compression::Gzip},   {".xz", Compression::Xz},
                                                   {".zst", Compression::Zstd},  {".bz2", Compression::Bzip2},
                                                   {".zip", Compression::Zip}};

// The text must be longer than the suffix, so a file named just ".gz" does not match and cutting
// the suffix off leaves a name. Letter case counts.
bool EndsWith(const std::string& text, const char* suffix) {
    const size_t length = std::strlen(suffix);
    return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

// An address whose name says one kind of compressed file, whose data does
// not begin as one: what its first bytes show is written, and the log says so.
void WarnOfMislabelledData(const std::string& url, Compression found) {
    // Lowered so that DISK.GZ matches the lower-case table.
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
    // Copied now, because the download is given away below and the log lines still need its
    // address.
    const std::string url = download->Url();
    LogWrite(LogNormal, "Image %s is a zip archive, which is read from its end: it is downloaded into the cache "
             "(%s) first.", Printable(url).c_str(), Printable(remote::DownloadCacheFolder()).c_str());
    remote::CachedCopy copy;
    std::string error;
    if (!remote::DownloadIntoCache(std::move(download), input.expectedSha256, copy, error)) {
        shown = error;
        LogText(LogNormal, error);
        // The status is chosen by the opening words of the error text. Rewording a message that
        // starts with "Image checksum" would turn the status into a failed download.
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
    // Compared as text, so both digests must use the same letter case.
    if (copy.sha256 != input.expectedSha256) {
        shown = ChecksumMismatchText(Printable(url), copy.sha256, input.expectedSha256) + " Nothing was written.";
        LogText(LogNormal, shown);
        driveStatus = "Image checksum does not match.";
        return false;
    }
    // The stored digest has answered the check, so reading the file need not repeat it.
    input.expectedSha256.clear();
    return true;
}

}  // namespace

std::shared_ptr<AddressFetcher> MakeWebFetcher() { return std::make_shared<WebFetcher>(); }

std::string WebFetcher::PublishedSha256(const std::string& url, std::string& error) {
    return remote::PublishedSha256ForUrl(url, error);
}

bool WebFetcher::Open(const std::string& path, ImageInput& input, std::string& file, std::unique_ptr<ByteStream>& stream,
                      std::string& shown, std::string& driveStatus) {
    ImageFacts& facts = input.facts;
    std::string error;
    // Held until Open returns, since the request is given a pointer into it and UseCachedCopy
    // needs the path and digest.
    const std::optional<remote::CachedCopy> cached = remote::FindCachedCopy(path);
    std::unique_ptr<remote::Download> download =
        remote::Download::Open(path, error, cached ? &cached->validators : nullptr);
    if (!download) {
        shown = error;
        LogText(LogNormal, error);
        driveStatus = "Download failed.";
        return false;
    }
    // Relies on a not-modified answer coming only when validators were sent, which is when
    // `cached` has a value.
    if (download->NotModified()) return UseCachedCopy(path, *cached, input, file, shown, driveStatus);
    const std::optional<uint64_t> size = download->Size();
    if (size)
        LogWrite(LogNormal, "Downloading image %s (%llu bytes).", Printable(path).c_str(),
                 static_cast<unsigned long long>(*size));
    else
        LogWrite(LogNormal, "Downloading image %s (size not given).", Printable(path).c_str());
    // Only an error ends the job here. Fewer bytes than ImageHeaderSize are accepted, so a very
    // small image goes on to detection with what there is.
    const std::vector<uint8_t> first = download->Peek(ImageHeaderSize, error);
    if (!error.empty()) {
        shown = error;
        LogText(LogNormal, error);
        driveStatus = "Download failed.";
        return false;
    }
    facts.compression = DetectCompression(first.data(), first.size());
    WarnOfMislabelledData(path, facts.compression);
    // The zip leaves before fileSize and the progress note are set, as its data will come from a
    // file and not from this download.
    if (facts.compression == Compression::Zip) return DownloadZip(std::move(download), input, file, shown, driveStatus);
    // 0 stands for a size the server did not give.
    facts.fileSize = size.value_or(0);
    // Read as it arrives: its SHA-256 taken, its bytes kept in the cache
    // as they pass.
    const remote::Download& source = *download;
    // The meter is fetched and kept by the lambda before the download is moved away on the next
    // line; afterwards `download` is null.
    input.progressNote = [meter = download->Meter()] { return meter->Note(); };
    auto checked = std::make_unique<Sha256Stream>(std::move(download), input.expectedSha256, Printable(path));
    // Moving a unique_ptr leaves the object where it is, so `digest` and `source` still point at
    // the checker and the download after both have been handed on. They are valid only as long as
    // their new owner keeps them.
    Sha256Stream* digest = checked.get();
    LogStreamEnd(*digest, path, input.expectedSha256);
    stream = std::make_unique<remote::CacheTee>(std::move(checked), source, digest);
    return true;
}

bool WebFetcher::MapTextBeside(const std::string& url, std::string& text, std::string& mapUrl) {
    const std::string name = remote::UrlFileName(url);
    if (name.empty()) return false;
    // The full name is tried first, then the name without its compression suffix: disk.img.xz
    // gives disk.img.xz.bmap, then disk.img.bmap.
    std::vector<std::string> names{name + ".bmap"};
    for (const CompressedSuffix& named : CompressedSuffixes)
        if (EndsWith(name, named.suffix))
            names.push_back(name.substr(0, name.size() - std::strlen(named.suffix)) + ".bmap");
    for (const std::string& candidate : names) {
        const std::string candidateUrl = remote::UrlBeside(url, candidate);
        if (candidateUrl.empty()) return false;
        std::string reason;
        switch (remote::FetchSmallFile(candidateUrl, text, reason)) {
            case remote::Fetched::Missing: continue;
            // A failure ends the search without trying the next name, unlike a missing file. The
            // map is optional, so false here does not stop the job.
            case remote::Fetched::Failed:
                LogWrite(LogNormal, "Block map %s could not be fetched (%s): the image is written whole.",
                         Printable(candidateUrl).c_str(), reason.c_str());
                return false;
            // Leaves the switch only; the lines after it then end the loop.
            case remote::Fetched::Found: break;
        }
        mapUrl = candidateUrl;
        return true;
    }
    // No candidate exists, which is ordinary and not logged.
    return false;
}

}  // namespace tarnwick
