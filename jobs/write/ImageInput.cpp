/*
 * Prepares the image of a job for its run: settles the SHA-256 to expect, picks where the bytes
 * come from, and ends with either one decoded stream for the whole run or a plain file left for
 * each drive to read. OpenImageInput chooses between a stream handed over, an address opened
 * through the fetcher and a file on disk; the routes that decode meet in OpenDecoded. Streams
 * wrapped here are hashed beneath the decoder, so the expected digest must be settled first.
 * Failures return false or null, and only some of them fill shown and driveStatus.
 */
#include "jobs/write/ImageInput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/Text.h"
#include "image/ByteStream.h"
#include "image/CompressedImage.h"
#include "log/Log.h"
#include "platform/linux/Descriptor.h"

namespace tarnwick {

namespace {

constexpr uint64_t HeaderBytes = 512;

}  // namespace

// The job's own digest comes first, then a published one; a handed image goes no further than the
// job's options. An empty result means there is nothing to compare, so a failed lookup lets the
// run go on unchecked.
std::string ExpectedSha256(const JobOptions& options) {
    const std::string& path = options.imagePath;
    // Digests are compared as plain strings further on, where a difference in letter case alone
    // would count as a mismatch.
    if (!options.sha256.empty()) return Lower(options.sha256);
    std::string published;
    // The process that fetched an address looked for its SHA256SUMS.
    if (options.handed) return {};
    if (IsImageUrl(path)) {
        std::string error;
        // Without a fetcher both strings stay empty: no digest, and no note about it.
        if (options.fetcher) published = options.fetcher->PublishedSha256(path, error);
        if (!error.empty())
            LogWrite(LogNormal, "Note: The list of checksums beside %s could not be fetched (%s): the image's SHA-256 "
                     "is not checked.", Printable(path).c_str(), error.c_str());
    } else {
        published = PublishedSha256ForFile(path);
    }
    if (!published.empty())
        LogWrite(LogNormal, "SHA256SUMS beside %s gives its SHA-256: %s.", Printable(path).c_str(), published.c_str());
    return published;
}

namespace {

// The set-up's look at a stream decoded for the run: its decoder, the
// header inside it, and what its container says of its size, logged.
std::shared_ptr<DecodedImage> OpenDecoded(const std::string& path, const ImageFacts& facts,
                                          std::unique_ptr<ByteStream> stream) {
    const char* kind = CompressionName(facts.compression);
    std::string reason;
    std::shared_ptr<DecodedImage> image;
    // A null decoder skips Open and leaves image null, so the one test below handles the failure
    // of either step.
    if (std::unique_ptr<ImageDecoder> decoder = OpenStreamDecoder(std::move(stream), facts.compression, reason))
        image = DecodedImage::Open(std::move(decoder), facts.fileSize, reason);
    if (!image) {
        // rfind from position 0 can match only at the very start, which makes this a prefix test.
        // A failed download's reason is logged whole; any other reason goes to the debug log,
        // followed by a general read error.
        if (reason.rfind("Download failed: ", 0) == 0) {
            LogText(LogNormal, reason);
        } else {
            LogWrite(LogDebug, "Decoding %s (%s): %s.", path.c_str(), kind, reason.c_str());
            LogWrite(LogNormal, "Error: Failed to read from image file %s.", path.c_str());
        }
        return nullptr;
    }
    const bool compressed = facts.compression != Compression::None;
    const std::string& details = image->Decoder().Description();
    if (compressed)
        LogWrite(LogNormal, "Image file %s is %s-compressed%s%s.", path.c_str(), kind, details.empty() ? "" : ": ",
                 details.c_str());
    // Told here, before any drive is written: Open has decoded the first
    // bytes of data, or found the end before them.
    if (image->HoldsNoData()) {
        // Refusing here keeps an image without data from reaching the callers as a usable input:
        // they see null and return false.
        RefuseEmptyImage(path);
        return nullptr;
    }
    if (image->Decoder().Unchecked())
        LogWrite(LogNormal,
                 "Warning: The %s stream of %s carries no check Tarnwick can verify: damage in the file that still "
                 "decodes is written unnoticed.",
                 kind, path.c_str());
    // The stated size leaves out the header, so the log adds it back: 1048576 bytes of data behind
    // a header are shown as 1049088. An uncompressed image with a stated size logs nothing here.
    if (const std::optional<uint64_t> size = image->StatedDataSize()) {
        if (compressed)
            LogWrite(LogDebug, "   Decompressed image size is %lld bytes.",
                     static_cast<long long>(*size + (image->HasHeader() ? HeaderBytes : 0)));
    } else if (compressed) {
        LogWrite(LogNormal,
                 "Note: The %s file does not state the image's size. Progress is shown by compressed bytes read; a "
                 "drive too small for the image fails when its end is reached.",
                 kind);
    } else {
        LogWrite(LogNormal, "Note: The server does not state the image's size: a drive too small for the image fails "
                 "when its end is reached.");
    }
    return image;
}

}  // namespace

void LogStreamEnd(Sha256Stream& stream, const std::string& path, const std::string& expected) {
    // Path and digest are copied into the callback because it runs when the stream ends, after
    // this call has returned and its references may be gone. It only logs; without an expected
    // digest the line carries no verdict.
    stream.OnEnd([path, expected](uint64_t bytes, const std::string& sha256) {
        LogWrite(LogNormal, "Image %s read whole: %llu bytes, SHA-256 %s%s.", Printable(path).c_str(),
                 static_cast<unsigned long long>(bytes), sha256.c_str(),
                 expected.empty() ? "" : sha256 == expected ? " (as expected)" : " (NOT as expected)");
    });
}

namespace {

std::unique_ptr<ByteStream> Checked(std::unique_ptr<ByteStream> inner, const std::string& expected,
                                    const std::string& path) {
    auto checked = std::make_unique<Sha256Stream>(std::move(inner), expected, Printable(path));
    // Registered while the pointer still has the type LogStreamEnd takes; the caller gets only a
    // ByteStream.
    LogStreamEnd(*checked, path, expected);
    return checked;
}

// Declared ahead because OpenImageInput calls it before its definition. The unnamed namespace
// blocks of one source file are the same namespace, so both name one function.
bool OpenFile(const std::string& path, const std::string& file, ImageInput& input, std::string& shown,
              std::string& driveStatus);

// An address another process fetches, read as its bytes come over.
bool OpenHanded(const std::string& path, HandedImage& handed, ImageInput& input, std::string& shown,
                std::string& driveStatus) {
    ImageFacts& facts = input.facts;
    // Ownership leaves the handed image here, whatever the outcome: its stream is null afterwards
    // and can be read only once.
    std::unique_ptr<HandedStream> stream = std::move(handed.stream);
    if (!stream) {
        shown = "The image's stream was already read: the run is not started.";
        LogText(LogNormal, shown);
        return false;
    }
    const std::optional<uint64_t> size = stream->Size();
    if (size)
        LogWrite(LogNormal, "Downloading image %s (%llu bytes).", Printable(path).c_str(),
                 static_cast<unsigned long long>(*size));
    else
        LogWrite(LogNormal, "Downloading image %s (size not given).", Printable(path).c_str());
    std::string error;
    // There is no file to inspect, so the compression is told from the first bytes. The same
    // stream is decoded from its start afterwards, so looking must not use them up.
    const std::vector<uint8_t> first = stream->Peek(ImageHeaderSize, error);
    if (!error.empty()) {
        shown = error;
        LogText(LogNormal, error);
        driveStatus = "Download failed.";
        return false;
    }
    facts.compression = DetectCompression(first.data(), first.size());
    if (facts.compression == Compression::Zip) {
        // A zip is read from its end: its fetcher hands it over as a file.
        shown = "Image " + Printable(path) + " is a zip archive, which cannot be read as it arrives.";
        LogText(LogNormal, shown);
        driveStatus = "Download failed.";
        return false;
    }
    // A size not given is passed on as 0.
    facts.fileSize = size.value_or(0);
    // The check sits under the decoder, so the SHA-256 covers the bytes as they arrive, still
    // compressed, and matches a digest of the file rather than of its contents.
    input.decoded = OpenDecoded(path, facts, Checked(std::move(stream), input.expectedSha256, path));
    return input.decoded != nullptr;
}

}  // namespace

bool OpenImageInput(const JobOptions& options, ImageInput& input, std::string& shown, std::string& driveStatus) {
    const std::string& path = options.imagePath;
    // Set before the routes part, since each of them is given input and may need the digest.
    input.expectedSha256 = ExpectedSha256(options);
    std::string file = path;  // the file the image is read from

    // Tested before the address check, so a handed image needs no fetcher in this process.
    if (options.handed && options.handed->stream) return OpenHanded(path, *options.handed, input, shown, driveStatus);
    if (IsImageUrl(path)) {
        if (!options.fetcher) {
            shown = "Error: Image " + Printable(path) + " is an address, and this process reaches no network.";
            LogText(LogNormal, shown);
            driveStatus = "Download failed.";
            return false;
        }
        std::unique_ptr<ByteStream> stream;
        // Success has two forms: a stream to decode at once, or none, in which case file names
        // what OpenFile reads below.
        if (!options.fetcher->Open(path, input, file, stream, shown, driveStatus)) return false;
        if (stream) {
            // OpenDecoded takes the compression and file size from input.facts, so the fetcher
            // must have filled them by now.
            input.decoded = OpenDecoded(path, input.facts, std::move(stream));
            return input.decoded != nullptr;
        }
    }
    return OpenFile(path, file, input, shown, driveStatus);
}

namespace {


bool OpenFile(const std::string& path, const std::string& file, ImageInput& input, std::string& shown,
              std::string& driveStatus) {
    ImageFacts& facts = input.facts;
    input.file = file;
    if (!InspectImage(file, facts)) return false;
    if (file != path) LogWrite(LogDebug, "   The image %s is read from %s.", Printable(path).c_str(), file.c_str());
    const bool check = !input.expectedSha256.empty();
    // A zip's member is read by libzip from the file: its SHA-256 is
    // checked whole before anything is written.
    if (check && facts.compression == Compression::Zip) {
        const platform::UniqueFd fd(OpenImageFile(file));
        std::string error;
        const std::string sha256 = fd ? FileSha256(fd.Get(), error) : std::string();
        // An empty digest covers both a file that would not open and one that could not be read
        // through.
        if (sha256.empty()) {
            LogWrite(LogNormal, "Error: Failed to read from image file %s.", file.c_str());
            return false;
        }
        if (sha256 != input.expectedSha256) {
            shown = ChecksumMismatchText(Printable(path), sha256, input.expectedSha256) + " Nothing was written.";
            LogText(LogNormal, shown);
            driveStatus = "Image checksum does not match.";
            return false;
        }
        LogWrite(LogNormal, "Image %s has the expected SHA-256 %s.", file.c_str(), sha256.c_str());
        // The comparison is done; an empty digest tells later users of input that none is left to
        // make.
        input.expectedSha256.clear();
    }
    // Success with input.decoded still null: the caller must take that as a plain file to be read
    // from input.file.
    if (facts.compression == Compression::None && !check) return true;  // read by each drive

    // A compressed file, or one whose SHA-256 is checked as it is read:
    // one stream for the run. The header, if any, is the decoder's to tell.
    const int fd = OpenImageFile(file);
    if (fd < 0) {
        LogWrite(LogDebug, "Decoding %s: %s.", file.c_str(), std::strerror(errno));
        LogWrite(LogNormal, "Error: Failed to read from image file %s.", file.c_str());
        return false;
    }
    // The descriptor is handed to the stream; nothing in this function closes it.
    std::unique_ptr<ByteStream> stream = FileStream(fd);
    if (check) stream = Checked(std::move(stream), input.expectedSha256, path);
    input.decoded = OpenDecoded(file, facts, std::move(stream));
    return input.decoded != nullptr;
}

}  // namespace

// Missing means no map text was obtained, and leaves map and error untouched. Refused means text
// came but could not be read as a map, so a caller can tell a bad map from none.
RemoteMap FetchBlockMapBeside(AddressFetcher& fetcher, const std::string& url, BlockMap& map, std::string& mapUrl,
                              std::string& error) {
    std::string text;
    if (!fetcher.MapTextBeside(url, text, mapUrl)) return RemoteMap::Missing;
    return ReadBlockMapText({}, std::move(text), map, error) ? RemoteMap::Found : RemoteMap::Refused;
}

}  // namespace tarnwick
