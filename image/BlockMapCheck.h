// Verification of a write made with a block map whose ranges carry no
// checksums (a 1.0 map, or one made without them): each mapped range is
// read back from the drive past the page cache and compared byte for byte
// with the same range of the image itself, read afresh from the image file
// (decoded again where it is compressed). Ranges not mapped are not read.
#pragma once

#include <string>

#include "drives/DriveTable.h"

namespace tarnwick {

struct BlockMap;

// Compares every range of `map` on the drive (driveHandle) with the image
// of the record (imagePath, its data behind a header where imageHasHeader;
// opened here, closed before the return). driveBytes and imageBytes restart
// at 0 and count the bytes read from each side; verifyStartTime is set. The
// report says that the image was the reference, names the ranges compared
// and ends MATCHED, or NOT MATCHED with the first range that differs and
// the first byte in it that does. 1 when every range matched, else 0; a
// read failure, an abort or a lack of memory sets status and text.
int VerifyBlockMapAgainstImage(DriveRecord& drive, const BlockMap& map, const std::string& mapPath);

}  // namespace tarnwick
