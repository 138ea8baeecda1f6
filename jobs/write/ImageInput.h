// Where a write's image comes from, looked at once by the set-up: a file
// read by each drive, or one stream decoded once for the run (a compressed
// file; a download, raw or compressed; any image whose SHA-256 is to be
// checked as it is read). Also the block map and the SHA256SUMS beside an
// image given by its address.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/JobOptions.h"
#include "image/BlockMap.h"
#include "image/DecodedImage.h"
#include "image/HandedStream.h"
#include "image/ImageSource.h"

namespace tarnwick {

// An image given by its address and fetched by another process (the
// window, as its user): the bytes as they arrive, and the text of the map
// found beside the address (empty: none). The set-up takes the stream.
struct HandedImage {
    std::unique_ptr<HandedStream> stream;
    std::string mapText;
    std::string mapName;  // the map's address, for the log
};

struct ImageInput {
    ImageFacts facts;
    // The file read: the image's own, or the cache's copy of an address
    // (empty for an address read as it arrives).
    std::string file;
    // The run's decoded ring; null when every drive reads the file itself.
    std::shared_ptr<DecodedImage> decoded;
    // The SHA-256 the image's bytes must have (lower-case hex), checked as
    // they stream; empty when none was given or published.
    std::string expectedSha256;
    // The download's note for the drives' progress lines; empty for a file.
    std::function<std::string()> progressNote;
};

// Opens the image of `options` (a file or an http(s) address), logging
// every step. False when nothing may be written: the reason is logged at
// level 1; `shown` is the text for an error box and `driveStatus` the
// status of every selected drive (both empty where the log says enough).
bool OpenImageInput(const JobOptions& options, ImageInput& input, std::string& shown, std::string& driveStatus);

// The digest the run's image must have: the one given with the run, else
// the one a SHA256SUMS beside the image names it with (fetched for an
// address this process fetches; none for one handed over). Lower-case.
std::string ExpectedSha256(const JobOptions& options);

// How this process reaches an image given by its address: the command
// line, the station and the window give one (jobs/fetch, over libcurl, as
// their user); the helper, which reaches no network, gives none, and an
// address it is not handed is refused.
class AddressFetcher {
public:
    virtual ~AddressFetcher() = default;
    // The digest the SHA256SUMS beside `url` names the image with; empty
    // when there is none (why, in `error`, when it could not be fetched).
    virtual std::string PublishedSha256(const std::string& url, std::string& error) = 0;
    // Looked at with `input.expectedSha256` set: the cache's copy when the
    // server says it has not changed, or a zip downloaded into the cache
    // (`file`, its digest checked there); else its bytes as they arrive
    // (`stream`: its SHA-256 checked as it is read, kept in the cache as
    // they pass; `input.facts` tells their compression and size,
    // `input.progressNote` the download's note). False as for
    // OpenImageInput.
    virtual bool Open(const std::string& url, ImageInput& input, std::string& file,
                      std::unique_ptr<ByteStream>& stream, std::string& shown, std::string& driveStatus) = 0;
    // The text of the map beside `url` (URL.bmap, else the URL without its
    // compression suffix plus .bmap), not read. False when there is none or
    // it could not be fetched (said at level 1).
    virtual bool MapTextBeside(const std::string& url, std::string& text, std::string& mapUrl) = 0;
};

// The stream's SHA-256 and length, logged where it ends well.
void LogStreamEnd(Sha256Stream& stream, const std::string& path, const std::string& expected);

// The block map beside the image at `url`, found by `fetcher`, read and checked as ReadBlockMap
// does. Found: `map` and `mapUrl` are set. Missing: no map there (a 404),
// or one that could not be fetched (said at level 1): the image is written
// whole. Refused: a map is there and fails a check (`error`).
enum class RemoteMap { Found, Missing, Refused };
RemoteMap FetchBlockMapBeside(AddressFetcher& fetcher, const std::string& url, BlockMap& map, std::string& mapUrl,
                              std::string& error);


}  // namespace tarnwick
