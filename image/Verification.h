// Verification of a drive against an image at the end of a write or create
// job: MD5 and SHA-1 of the data read back, compared as text with the
// image header's checksums or with the other side's digests; images from
// versions before the digests existed are checked by their byte sum. In
// debug mode both sides are read and compared block by block as well.
#pragma once

#include <cstdint>
#include <string>

#include "drives/DriveTable.h"
#include "image/DriveCompare.h"

namespace tarnwick {


// Verifies `imageSize` bytes of data: of the drive (driveHandle) from its
// offset 0 and of the image file (imageHandle) from 512 when it has a
// header, else from 0. Which side is read first, and whether the other is
// read at all, follows the current action (Write or Create) and debug mode.
// Both handles must be open for reading; they are read at explicit offsets,
// the drive always past the page cache. imageBytes and driveBytes restart
// at 0 and count the bytes read from each side; verifyStartTime is set.
//
// Returns 1 when everything compared matched, 0 otherwise. A mismatch
// leaves status and statusText as they were; a read failure, an abort or a
// lack of memory sets them. md5Text and sha1Text, when given, receive the
// first side's digests as text on every return, empty when they were not
// finished.
int VerifyImage(DriveRecord& drive, std::string* md5Text = nullptr, std::string* sha1Text = nullptr);

// The image's digests where the image file is not read again (a compressed
// image, hashed once as it was decoded for the write).
struct ImageDigests {
    std::string md5Text;
    std::string sha1Text;
    uint64_t byteSum = 0;
};

// VerifyImage of a write with the image side given instead of read: only
// the drive is read (imageSize bytes from offset 0, past the page cache), and
// `image` stands where the digests of the image file would. An image with a
// header is judged by its header as VerifyImage judges it, `image` being the
// further witness of debug mode (the block-by-block comparison needs both
// sides read and is left out). Report, counters and result as VerifyImage.
int VerifyDriveAgainst(DriveRecord& drive, const ImageDigests& image, std::string* md5Text = nullptr,
                       std::string* sha1Text = nullptr);

// What a run knows of its image once for all its drives: the digests of
// the image's data, and how each range of a block map checks against the
// image. Each call may wait until it is known; false when it cannot be,
// with the record saying why (a read failure, an abort, a lack of memory).
class RunImageChecks {
public:
    virtual ~RunImageChecks() = default;
    virtual bool WholeImage(DriveRecord& drive, ImageDigests& digests) = 0;
    // The checksum of range `index` of the map as the image holds it; asked
    // in order, never past the first that differs from the map's.
    virtual bool MapRange(DriveRecord& drive, size_t index, std::string& checksum) = 0;
};

// The verification of a written drive by comparison: the drive read back
// past the page cache (imageSize bytes from offset 0) and compared byte
// for byte with `image`, the image's digests coming from `checks`. Where
// every byte is equal the drive's digests are the image's, and the report
// is VerifyImage's as it would be for the same drive, line for line. At the
// first byte that differs, "Error: Contents at offset %lld (0x%08x) are
// different." names it, and the drive is then read once more for digests
// of its own, which the report shows beside the image's. Counters, the
// report's other cases and the result as VerifyImage, but for -1: the
// image's bytes are no longer kept (ImageBlocks::NoLongerKept), nothing is
// logged or set, and the drive is to be verified another way.
int VerifyDriveByComparison(DriveRecord& drive, ImageBlocks& image, RunImageChecks& checks,
                            std::string* md5Text = nullptr, std::string* sha1Text = nullptr);

// VerifyBlockMap by comparison: each mapped range of the drive compared
// byte for byte with `image`; a range whose bytes are equal holds the
// image's checksum of it (from `checks`). The report as VerifyBlockMap's:
// the first range that differs, on the drive (named by its first differing
// byte, its checksum read from the drive) or already in the image, ends it.
// -1 as VerifyDriveByComparison's.
int VerifyBlockMapByComparison(DriveRecord& drive, ImageBlocks& image, const BlockMap& map, const std::string& mapPath,
                               RunImageChecks& checks);

// The failures of a verification, as it logs them and sets the record: an
// image file that cannot be read at `fileOffset`, a buffer not allocated.
void ImageReadFailed(DriveRecord& drive, int error, uint64_t fileOffset);
void VerifyOutOfMemory(DriveRecord& drive, int error);

struct CompareOutcome;
// Whatever ended a comparison short of a verdict (a failed read, an abort,
// no memory), logged and set in the record; false for an outcome that is a
// verdict (equal, or different).
bool ComparisonFailed(DriveRecord& drive, const CompareOutcome& outcome);

// Verification of a write made with a block map: each mapped range is read
// back from the drive (driveHandle, past the page cache) and its checksum
// compared with the range's in `map`; the ranges not mapped are not read.
// driveBytes restarts at 0 and counts the bytes read; verifyStartTime is
// set. The report names the ranges checked and ends MATCHED, or NOT MATCHED
// with the first range that differs (where the check stops). `mapPath` names
// the map in the report. 1 when every range matched, else 0; a read failure,
// an abort or a lack of memory sets status and text as VerifyImage does.
int VerifyBlockMap(DriveRecord& drive, const BlockMap& map, const std::string& mapPath);

}  // namespace tarnwick
