// Zeroing the areas that describe a drive's partitions: the MBR sector and,
// on a GPT drive, the primary GPT behind it and the secondary GPT at the end.
#include <cerrno>
#include <cstring>

#include "jobs/frame/BootAreas.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

namespace {

constexpr uint64_t GptAreaSectors = 33;  // header and 32 sectors of entries
constexpr size_t AlternateLbaOffset = 32;

class BootAreaWriter {
public:
    BootAreaWriter(DriveRecord& drive, void* sector, uint32_t sectorSize)
        : drive_(drive), sector_(sector), size_(sectorSize) {}

    // One sector of zeros at `offset`; logs and returns false on failure.
    bool Write(uint64_t offset) {
        platform::IoResult io = platform::WriteAt(drive_.driveHandle, sector_, size_, offset);
        if (io.Ok() && io.bytes == size_) {
            drive_.driveBytes.fetch_add(io.bytes);
            return true;
        }
        LogText(LogDebug, FormatSystemError(io.Ok() ? EIO : io.error, drive_.devicePath.c_str()));
        LogWrite(LogDebug, "Failed write to %s (Disk %u) at offset %lld (0x%08x)", ShownName(drive_),
                 drive_.diskNumber, static_cast<long long>(offset), static_cast<unsigned>(offset));
        return false;
    }

    // `count` sectors from `offset` on; a failed sector is passed over so
    // that as much as possible is cleared.
    bool WriteRun(uint64_t offset, uint64_t count) {
        bool ok = true;
        for (uint64_t i = 0; i < count; ++i) ok = Write(offset + i * size_) && ok;
        return ok;
    }

private:
    DriveRecord& drive_;
    void* sector_;
    uint32_t size_;
};

uint64_t LittleEndian64(const unsigned char* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

int ZeroBootAreas(DriveRecord& drive) {
    const uint32_t s = drive.bytesPerSector ? drive.bytesPerSector : 512;
    const char* name = ShownName(drive);

    platform::PageBuffer sector(s);
    if (!sector) {
        LogText(LogDebug, FormatSystemError(errno, drive.devicePath.c_str()));
        LogWrite(LogNormal, "Error: Insufficient memory - failed to allocate block size of %d.", static_cast<int>(s));
        drive.SetStatus(DriveStatus::Failed, "Memory Allocate Error.");
        return 0;
    }
    std::memset(sector.Data(), 0, s);
    BootAreaWriter writer(drive, sector.Data(), s);

    int result = writer.Write(0) ? 1 : 0;
    if (drive.partitionStyle != PartitionStyle::Gpt) return result;

    // The primary header sits in sector 1, whatever became of the MBR write.
    uint64_t alternateLba = 0;
    platform::IoResult io = platform::ReadAt(drive.driveHandle, sector.Data(), s, s);
    if (io.Ok() && io.bytes == s) {
        alternateLba = LittleEndian64(static_cast<const unsigned char*>(sector.Data()) + AlternateLbaOffset);
        uint64_t offset = alternateLba * s;
        LogWrite(LogDebug, "Found Secondary GPT located at 0x%llx (%lld) for Drive %s (Disk %u) ",
                 static_cast<unsigned long long>(offset), static_cast<long long>(offset), name, drive.diskNumber);
    } else {
        LogText(LogDebug, FormatSystemError(io.Ok() ? EIO : io.error, drive.devicePath.c_str()));
        LogWrite(LogDebug, "Failed read from %s (Disk %u) at offset %lld (0x%08x)", name, drive.diskNumber,
                 static_cast<long long>(s), static_cast<unsigned>(s));
        result = 0;
    }

    std::memset(sector.Data(), 0, s);
    if (!writer.WriteRun(s, GptAreaSectors)) result = 0;

    // The secondary header must lie inside the drive and leave room for its
    // 32 entry sectors in front of it; anything else (a zeroed header, one
    // from a larger drive, garbage) means the last sectors of this drive.
    const uint64_t sectorCount = drive.diskSize / s;
    uint64_t secondary = alternateLba * s;
    if (alternateLba < GptAreaSectors - 1 || alternateLba >= sectorCount) {
        LogWrite(LogDebug,
                 "Invalid Secondary GPT Offset %lld (0x%08x) for Drive %s (Disk %u).Will assume location is at end of "
                 "disk instead.",
                 static_cast<long long>(secondary), static_cast<unsigned>(secondary), name, drive.diskNumber);
        secondary = sectorCount > 0 ? (sectorCount - 1) * s : 0;
    }
    const uint64_t entriesBytes = (GptAreaSectors - 1) * s;
    const uint64_t start = secondary >= entriesBytes ? secondary - entriesBytes : 0;
    LogWrite(LogDebug, "Zeroing Secondary GPT of Drive %s (Disk %u) starting at offset %lld (0x%08x).", name,
             drive.diskNumber, static_cast<long long>(start), static_cast<unsigned>(start));
    if (!writer.WriteRun(start, GptAreaSectors)) result = 0;
    return result;
}

}  // namespace tarnwick
