// What the job tests share: drive records built by hand over real loop
// devices, a run of the zero job as the progress monitor would drive it, the
// log lines of the run, and byte checks past the page cache.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ProcessState.h"
#include "drives/DriveTable.h"
#include "jobs/write/WriteJob.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick::test {

// Every log line of a test, level 2 included.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines() const;
    bool Contains(const std::string& text) const;
    int Count(const std::string& text) const;
    // Index of the first line holding `text`, -1 when none does.
    int IndexOf(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int savedDebugMode_;
};

// Fills the identity fields of `drive` for `device` (under the system root)
// as discovery does, device number and disk sequence included: one
// partition without a volume, as discovery reports an unmounted drive.
void DescribeDrive(DriveRecord& drive, const std::string& device, uint64_t size, uint32_t sectorSize,
                   PartitionStyle style = PartitionStyle::Mbr, uint32_t diskNumber = 0);

// StartZeroJob on `table`, then Running; waits until every started worker
// has set workerFinished and joins it. RunState is Idle afterwards.
void RunZeroJob(DriveTable& table, bool bootOnly);

// StartWriteJob on `table` with `options`, then Running, as the monitor
// would; `ask` answers the small-drive question (No when empty). Waits
// for every started worker and joins it. RunState is Idle afterwards; the
// value it had after the set-up is returned.
RunState RunWriteJob(DriveTable& table, const JobOptions& options,
                     const std::function<bool(const std::string&)>& ask = {});

std::unique_ptr<DriveTable> NewTable();

// `length` bytes of `bytes` from `from` (fewer at its end).
std::vector<unsigned char> Slice(const std::vector<unsigned char>& bytes, size_t from, size_t length);

// Loop drives over bytes of 0xEE, each described in the next slot of a
// table of their own as discovery would, disk numbers from 1.
struct Drives {
    std::vector<std::unique_ptr<LoopDevice>> loops;
    std::unique_ptr<DriveTable> table = NewTable();
    void Add(uint64_t size, bool selected = true);
    DriveRecord& operator[](size_t i) { return table->records[i]; }
};

// A file of `size` bytes whose every 4-byte word is its own offset mixed
// with `seed`: no two blocks alike, so that any misplaced block shows.
std::vector<unsigned char> PatternBytes(size_t size, uint32_t seed = 1);
void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);

// Offsets of the first byte that differs from `value`; -1 when none does.
long long FirstOtherThan(const std::vector<unsigned char>& data, unsigned char value, size_t from = 0,
                         size_t to = SIZE_MAX);

// Writes `data` at `offset` of a device and flushes it.
void WriteBytes(const std::string& device, uint64_t offset, const std::vector<unsigned char>& data);

}  // namespace tarnwick::test
