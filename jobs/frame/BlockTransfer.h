// Moving one block between a job's image file and its drive, retrying
// failed and partial writes. A write job copies from the image to the drive,
// a create job from the drive to the image; the direction follows the
// current action.
#pragma once

#include <cstdint>

#include "drives/DriveTable.h"

namespace tarnwick {

inline constexpr uint32_t BlockSize = 1'048'576;  // 1 MiB

// Results of the block transfers below.
inline constexpr int TransferOk = 0;
inline constexpr int TransferReadFailed = -1;
inline constexpr int TransferWriteFailed = -2;

// Writes `byteCount` bytes at `data`, page-aligned and left as they are,
// to the drive at `target` with up to three write calls and two completion
// passes, 1000 ms apart; `written` is the number of them written. The drive
// is opened O_DIRECT: a block whose length is no whole number of sectors (an
// image's last bytes) has its last sector written whole, the drive's own
// bytes after the image's kept. TransferOk or TransferWriteFailed (errno
// set).
int WriteBlockToDrive(DriveRecord& drive, const void* data, uint32_t byteCount, uint32_t& written, uint64_t target);

// A block read and a block written apart, for a create job that looks at
// what it read before it writes (an image kept sparse). ReadBlockFromSource
// reads `byteCount` bytes (at most BlockSize) with one read, with its log
// lines: TransferOk with `byteCount` the number read, or
// TransferReadFailed. WriteBlockToImage writes `byteCount` bytes at `data`
// to the image file at `target` with the retries of WriteBlockToDrive:
// TransferOk or TransferWriteFailed (errno set).
int ReadBlockFromSource(DriveRecord& drive, void* buffer, uint32_t& byteCount, uint64_t source);
int WriteBlockToImage(DriveRecord& drive, const void* data, uint32_t byteCount, uint32_t& written, uint64_t target);

}  // namespace tarnwick
