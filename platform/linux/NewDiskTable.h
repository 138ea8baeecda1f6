// Writing a fresh MBR partition table over a disk with libfdisk, and the
// small changes made to it afterwards.
//
// Every function takes an open descriptor of the whole disk (O_DIRECT is
// fine: it is off while libfdisk works and put back afterwards) and its /dev
// name (for libfdisk's messages). What is written is on the disk, not only in
// the disk's page cache, when a function returns, and the disk's page cache
// is dropped, so that what other devices (its partitions) wrote to the same
// sectors is what a later read of the disk sees. False with errno on failure.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::platform {

// One MBR partition entry as it is written.
struct MbrEntry {
    uint64_t startSector = 0;
    uint64_t sectorCount = 0;
    uint8_t type = 0;
};

// An empty MBR table with `signature` as its disk signature: the disk
// initialised, no partition in it.
bool CreateEmptyMbr(int fd, const std::string& name, uint32_t signature);

// A new MBR table with `signature` and `entry` as its first of four slots,
// the other three empty. The entry is placed exactly where it says, on no
// alignment grain. ERANGE when it does not fit the disk or the 32-bit
// fields of an MBR entry.
bool WriteOnePartitionMbr(int fd, const std::string& name, uint32_t signature, const MbrEntry& entry);

// Sets the type byte of MBR entry `partitionNumber` (1 to 4). EINVAL when
// the disk has no MBR table or no such entry in use.
bool SetMbrPartitionType(int fd, const std::string& name, uint32_t partitionNumber, uint8_t type);

// The disk signature of the MBR in the first sector of the disk (past the
// page cache when fd is an O_DIRECT descriptor). False with errno when it cannot be read; EINVAL when the
// sector is no MBR (no 0x55AA mark).
bool ReadMbrSignature(int fd, uint32_t& signature);

}  // namespace tarnwick::platform
