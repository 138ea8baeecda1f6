/*
 * Tells a drive that really stores what it reports from one that does not, by writing markers that
 * name their own position and comparing what comes back. CheckRealCapacity takes its positions
 * from CapacityProbeOffsets, saves their contents in memory, lays down the markers of FillMarker
 * and later builds the same bytes anew to compare. Transfers go through WholeIo, and a failed one
 * reaches the record through IoFailed. Once the first marker write has been tried, every way out
 * passes through Restore, because the drive's own bytes may by then survive only in memory.
 */
#include "jobs/frame/CapacityCheck.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "drives/DriveText.h"
#include "jobs/frame/JobFrame.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

namespace {

// Each 512 bytes of a position's marker: the magic, the run's id, the
// position and the sector's index in it, then bytes drawn from all three,
// so that no two sectors of the check alike.
constexpr uint32_t MarkerSector = 512;
constexpr char Magic[16] = {'T', 'a', 'r', 'n', 'w', 'i', 'c', 'k', ' ', 'c', 'a', 'p', 'a', 'c', 'i', 't'};

// Random for each check, so that a marker left behind by an earlier check cannot pass for one
// written now.
struct RunId {
    uint64_t words[2];
};

RunId NewRunId() {
    std::random_device random;
    RunId id{};
    for (uint64_t& word : id.words) word = (static_cast<uint64_t>(random()) << 32) ^ random();
    return id;
}

// Low byte first whatever the host's byte order: 0x0102 is stored as 02 01 and six zero bytes.
// Get64 undoes exactly this.
void Put64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t Get64(const uint8_t* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
    return value;
}

// The first 48 bytes of a sector identify it: magic at 0, run id at 16, position at 32, sector
// index at 40. MarkerPosition reads the same offsets, so the two must change together. Equal
// arguments give equal bytes, which lets the check rebuild a marker instead of keeping a copy.
void FillMarker(uint8_t* buffer, size_t length, const RunId& run, uint64_t position) {
    for (size_t sector = 0; sector * MarkerSector < length; ++sector) {
        uint8_t* at = buffer + sector * MarkerSector;
        const size_t room = std::min<size_t>(MarkerSector, length - sector * MarkerSector);
        uint8_t head[48];
        std::memcpy(head, Magic, 16);
        Put64(head + 16, run.words[0]);
        Put64(head + 24, run.words[1]);
        Put64(head + 32, position);
        Put64(head + 40, sector);
        std::memcpy(at, head, std::min<size_t>(room, sizeof head));
        // The index goes in as sector + 1 so that sector 0 alters the seed too. In a full sector
        // the loop below fills the 464 bytes after the head with 58 words, each derived from the
        // one before.
        uint64_t state = run.words[0] ^ (position * 0x9E3779B97F4A7C15ull) ^ (sector + 1) * 0xBF58476D1CE4E5B9ull;
        for (size_t i = sizeof head; i + 8 <= room; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            Put64(at + i, state);
        }
    }
}

// The position whose marker of this run a sector holds; false when it holds
// none.
bool MarkerPosition(const uint8_t* sector, const RunId& run, uint64_t& position) {
    if (std::memcmp(sector, Magic, 16) != 0 || Get64(sector + 16) != run.words[0] || Get64(sector + 24) != run.words[1])
        return false;
    position = Get64(sector + 32);
    return true;
}

// `original` points into the one buffer CheckRealCapacity allocates for all positions; a Probe
// owns nothing and is valid only while that buffer lives.
struct Probe {
    uint64_t offset;
    size_t length;
    uint8_t* original;
};

void IoFailed(DriveRecord& drive, int error, uint64_t offset, bool write) {
    LogSystemError(error, drive.devicePath);
    LogWrite(LogNormal, "Error: Failed to %s %s (Disk %u) at offset %lld (0x%08x) while checking its capacity.",
             write ? "write to" : "read from", ShownName(drive), drive.diskNumber,
             static_cast<long long>(offset), static_cast<unsigned>(offset));
    // Asked first, so that a drive pulled out in mid-transfer is reported as gone and not as a
    // read or write error.
    if (platform::DeviceVanished(drive.driveHandle, error))
        drive.SetStatus(DriveStatus::Failed, "Device no longer exists.");
    else if (write && WriteProtectedError(error))
        FailWriteProtected(drive);
    else
        drive.SetStatus(DriveStatus::Failed, write ? "Write error." : "Read error.");
}

platform::IoResult WholeIo(bool write, int fd, uint8_t* data, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        const platform::IoResult io = write ? platform::WriteAt(fd, data + done, length - done, offset + done)
                                            : platform::ReadAt(fd, data + done, length - done, offset + done);
        if (!io.Ok()) {
            if (io.error == EINTR) continue;
            return {done, io.error};
        }
        // A transfer of zero bytes would repeat forever, so it becomes an error: no space for a
        // write, no data for a read.
        if (io.bytes == 0) return {done, write ? ENOSPC : ENODATA};
        done += io.bytes;
    }
    return {done, 0};
}

// Writes the original bytes back, highest position first, and flushes.
// False (the record set) when a write fails; the others are still tried.
bool Restore(DriveRecord& drive, const std::vector<Probe>& probes, size_t count) {
    bool ok = true;
    for (size_t i = count; i-- > 0;) {
        // `count` selects the tail of the list, the part that markers may have reached. With 8
        // probes and a failed write at index 5, count is 3 and the indexes restored are 7, 6, 5.
        // The failed one is included because part of it may have been overwritten.
        const Probe& probe = probes[probes.size() - count + i];
        const platform::IoResult io = WholeIo(true, drive.driveHandle, probe.original, probe.length, probe.offset);
        if (!io.Ok() && ok) {
            IoFailed(drive, io.error, probe.offset, true);
            ok = false;
        }
    }
    if (::fsync(drive.driveHandle) != 0 && ok) {
        IoFailed(drive, errno, 0, true);
        ok = false;
    }
    return ok;
}

std::string OffsetList(const std::vector<std::string>& items) {
    std::string list;
    for (const std::string& item : items) {
        if (list.size() + item.size() + 2 > MessageCapacity / 2) return list + ", ...";
        list += (list.empty() ? "" : ", ") + item;
    }
    return list;
}

}  // namespace

std::vector<uint64_t> CapacityProbeOffsets(uint64_t diskSize) {
    const uint64_t unit = CapacityProbeBytes;
    if (diskSize <= unit) return {0};
    const uint64_t last = diskSize - unit;
    std::set<uint64_t> offsets{0};
    for (uint64_t power = unit; power <= last; power *= 2) {
        offsets.insert(power);
        if (power >= 2 * unit && power + power / 2 <= last) offsets.insert(power + power / 2);
        // The next doubling would pass `last`; leaving here also keeps `power` from overflowing on
        // a huge size.
        if (power > last / 2) break;
    }
    // Spread more over the drive until the total is reached: positions on
    // whole units, finer each round.
    const uint64_t units = diskSize / unit;  // whole units that fit, the last one included
    const uint64_t wanted = std::min<uint64_t>(CapacityProbeTotal / unit, units);
    // The + 1 counts the last position, added after the loop. Slots that hit an offset already in
    // the set add nothing, hence further rounds. On a 1 GiB drive the powers and midpoints give 20
    // offsets and 64 slots bring 63 new ones, so with the last one 84 positions are checked.
    for (uint64_t slots = wanted; offsets.size() + 1 < wanted; slots += wanted - offsets.size()) {
        for (uint64_t i = 0; i < slots; ++i) offsets.insert((last / unit) * i / slots * unit);
        if (slots > units) break;
    }
    std::vector<uint64_t> result;
    for (uint64_t offset : offsets)
        if (offset + unit <= last) result.push_back(offset);  // none overlaps the last unit
    result.push_back(last);
    return result;
}

int CheckRealCapacity(DriveRecord& drive) {
    // The only look at an abort: from here on the check runs to its end, so that a user's abort
    // cannot leave markers in place of data.
    if (runState.load() == RunState::Aborting) {
        LogWrite(LogNormal, "Drive %s (Disk %u):\\ aborted by user.", ShownName(drive), drive.diskNumber);
        drive.SetStatus(DriveStatus::Aborted, "User abort");
        return CapacityFailed;
    }
    const std::vector<uint64_t> offsets = CapacityProbeOffsets(drive.diskSize);
    std::vector<Probe> probes;
    size_t total = 0;
    for (uint64_t offset : offsets) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(CapacityProbeBytes, drive.diskSize - offset));
        probes.push_back({offset, length, nullptr});
        total += length;
    }
    LogWrite(LogNormal, "Checking the real capacity of %s (Disk %u): %zu positions, %zu bytes.",
             ShownName(drive), drive.diskNumber, probes.size(), total);

    platform::PageBuffer originals(total);
    platform::PageBuffer marker(CapacityProbeBytes);
    platform::PageBuffer readBack(CapacityProbeBytes);
    if (!originals || !marker || !readBack) {
        LogSystemError(errno, drive.devicePath);
        LogWrite(LogNormal, "Error: Insufficient memory - failed to allocate block size of %d.", static_cast<int>(total));
        drive.SetStatus(DriveStatus::Failed, "Memory Allocate Error.");
        return CapacityFailed;
    }
    uint8_t* next = static_cast<uint8_t*>(originals.Data());
    // All positions are read before any marker is written. On a drive that wraps, two positions
    // can share the same storage, and a later read would save a marker as if it were the drive's
    // data.
    for (Probe& probe : probes) {
        probe.original = next;
        // A length below CapacityProbeBytes occurs only when there is a single probe, so every
        // `original` keeps the alignment of the buffer's start.
        next += probe.length;
        const platform::IoResult io = WholeIo(false, drive.driveHandle, probe.original, probe.length, probe.offset);
        if (!io.Ok()) {
            IoFailed(drive, io.error, probe.offset, false);
            return CapacityFailed;
        }
    }

    // The markers, highest position first.
    const RunId run = NewRunId();
    uint8_t* const markerData = static_cast<uint8_t*>(marker.Data());
    uint8_t* const readData = static_cast<uint8_t*>(readBack.Data());
    for (size_t i = probes.size(); i-- > 0;) {
        const Probe& probe = probes[i];
        FillMarker(markerData, probe.length, run, probe.offset);
        const platform::IoResult io = WholeIo(true, drive.driveHandle, markerData, probe.length, probe.offset);
        if (!io.Ok()) {
            IoFailed(drive, io.error, probe.offset, true);
            Restore(drive, probes, probes.size() - i);
            return CapacityFailed;
        }
    }
    // A write the drive accepted earlier may be reported as failed only here. By now all positions
    // carry markers, so all are restored.
    if (::fsync(drive.driveHandle) != 0) {
        IoFailed(drive, errno, 0, true);
        Restore(drive, probes, probes.size());
        return CapacityFailed;
    }

    std::vector<bool> kept(probes.size(), false);
    std::vector<std::string> lost;
    for (size_t i = 0; i < probes.size(); ++i) {
        const Probe& probe = probes[i];
        const platform::IoResult io = WholeIo(false, drive.driveHandle, readData, probe.length, probe.offset);
        if (!io.Ok()) {
            IoFailed(drive, io.error, probe.offset, false);
            Restore(drive, probes, probes.size());
            return CapacityFailed;
        }
        FillMarker(markerData, probe.length, run, probe.offset);
        kept[i] = std::memcmp(markerData, readData, probe.length) == 0;
        if (kept[i]) continue;
        uint64_t other = 0;
        std::string item = std::to_string(probe.offset);
        // Names where the data came from when the drive wraps; a position whose write simply
        // vanished is listed by its offset alone.
        if (MarkerPosition(readData, run, other) && other != probe.offset)
            item += " (holds the marker of " + std::to_string(other) + ")";
        lost.push_back(item);
    }
    // Comes before the verdict, so that a fake drive gets its bytes back too. A failed restore
    // decides the result only when no marker was lost; otherwise the fake capacity is what gets
    // reported.
    const bool restored = Restore(drive, probes, probes.size());

    if (lost.empty()) {
        if (!restored) return CapacityFailed;
        LogWrite(LogNormal, "Capacity of %s (Disk %u) checked: all %zu markers read back, up to offset %llu.",
                 ShownName(drive), drive.diskNumber, probes.size(),
                 static_cast<unsigned long long>(probes.back().offset));
        return CapacityGenuine;
    }
    // Usable: up to the end of the highest position below the first one lost.
    uint64_t usable = 0;
    // Stops at the first lost marker, even if higher ones were kept. Take a drive that reports 64
    // GiB and wraps at 32 GiB: the position at 32767 MiB keeps its marker, the one at 32768 MiB
    // reads back the marker of 0, and usable becomes 32 GiB. If position 0 itself is lost, it
    // stays 0.
    for (size_t i = 0; i < probes.size() && kept[i]; ++i) usable = probes[i].offset + probes[i].length;
    const std::string usableText = SizeText(usable, false);
    LogText(LogNormal, Format(MessageCapacity,
                              "Error: Fake capacity on Drive %s (Disk %u): only %s of %s usable. Markers lost at "
                              "offsets %s.",
                              ShownName(drive), drive.diskNumber, usableText.c_str(),
                              SizeText(drive.diskSize, false).c_str(), OffsetList(lost).c_str()));
    drive.SetStatus(DriveStatus::Failed, Format(StatusTextCapacity, "Fake capacity: only %s usable.", usableText.c_str()));
    return CapacityFake;
}

}  // namespace tarnwick
