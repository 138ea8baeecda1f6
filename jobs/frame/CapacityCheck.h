// The check of a drive's real capacity before a job writes to it. Fake
// sticks report a size they do not have: writes past the real capacity wrap
// to the start or vanish. The check reads the drive's bytes at positions
// spread over the whole drive, writes a marker unique to each position and
// to this run at each, highest first, flushes, reads them all back past the
// page cache and writes the original bytes back, highest first. On a drive
// that wraps, the low positions are written last and keep their markers,
// so the first position that lost its marker shows where the real capacity
// ends.
#pragma once

#include <cstdint>
#include <vector>

#include "drives/DriveTable.h"

namespace tarnwick {

// The bytes of each position (less at the end of a drive smaller than it).
inline constexpr uint32_t CapacityProbeBytes = 1'048'576;
// The least the check writes in all, so that a drive's cache cannot answer
// the reads from memory.
inline constexpr uint64_t CapacityProbeTotal = 64ull << 20;

// The positions checked on a drive of `diskSize` bytes, ascending and not
// overlapping: 0, every power of two from CapacityProbeBytes on and the
// midpoint after each (from the second on), the last CapacityProbeBytes, and positions spread
// between them until they add up to CapacityProbeTotal (or cover the drive).
std::vector<uint64_t> CapacityProbeOffsets(uint64_t diskSize);

// Results of CheckRealCapacity.
inline constexpr int CapacityGenuine = 1;  // every marker read back; the drive holds its original bytes again
inline constexpr int CapacityFake = 0;     // "Fake capacity: only %s usable." set and logged
inline constexpr int CapacityFailed = -1;  // a read or write failed, or the run was aborted: status set

// The check on drive.driveHandle (open for reading and writing past the
// page cache, taken over). Logs its outcome at level 1.
int CheckRealCapacity(DriveRecord& drive);

}  // namespace tarnwick
