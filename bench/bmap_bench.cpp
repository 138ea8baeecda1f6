// The write job with and without a block map, and the real-capacity check,
// on a whole block device. Destroys the device's contents (write; and the
// capacity mode's timing of plain writes zeroes the check's positions).
//
//   bmap_bench write IMAGE DEVICE [--no-map]   prints: mapped-bytes seconds
//   bmap_bench capacity DEVICE                 prints: check-seconds writes-seconds ratio
//
// "writes-seconds" is the time of the check's own writes alone: the same
// positions written once with O_DIRECT and flushed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>

#include "common/ProcessState.h"
#include "jobs/frame/CapacityCheck.h"
#include "jobs/write/WriteJob.h"
#include "platform/linux/BlockDevice.h"

namespace {

using namespace tarnwick;

// Fills a drive record by hand from the device node, so the job code can run with no discovery
// pass before it. The descriptor serves only these queries; the jobs get the path or open the
// device anew.
bool Describe(DriveRecord& drive, const char* device) {
    const int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode)) {
        std::perror(device);
        return false;
    }
    drive.devicePath = device;
    drive.displayName = device;
    // st_rdev is the number of the device the node stands for; st_dev would name the filesystem
    // that holds the node.
    drive.diskDevice = info.st_rdev;
    drive.diskSequence = platform::DiskSequenceOf(info.st_rdev);
    drive.diskSize = platform::DeviceSize(fd);
    drive.bytesPerSector = platform::LogicalSectorSize(fd);
    drive.partitions.resize(1);
    drive.selected = true;
    ::close(fd);
    return true;
}

// The cast comes before the division, so fractions survive: 1500 ticks at a frequency of 1000 give
// 1.5.
double Seconds(int64_t from, int64_t to) { return static_cast<double>(to - from) / counterFrequency; }

int Write(const char* image, const char* device, bool useMap) {
    auto table = std::make_unique<DriveTable>();
    if (!Describe(table->records[0], device)) return 1;
    currentAction = ActionType::Write;
    // The job is set up while the state is Idle and the clock is read just before Running, which
    // keeps StartWriteJob's own time out of the figure.
    runState = RunState::Idle;
    JobOptions options;
    options.imagePath = image;
    options.verify = false;
    options.useBlockMap = useMap;
    StartWriteJob(*table, options, [](const std::string&) { return false; }, {});
    // Must be tested before Running is stored below, which would overwrite StartFailed.
    if (runState.load() == RunState::StartFailed) return 1;
    const int64_t begin = CounterNow();
    runState = RunState::Running;
    DriveRecord& drive = table->records[0];
    // The join marks the end of the timed span and lets the status and its text be read without a
    // race. Joining a thread that was never started would throw, hence the test.
    if (drive.workerThread.joinable()) drive.workerThread.join();
    const int64_t end = CounterNow();
    runState = RunState::Idle;
    if (drive.status.load() != DriveStatus::Done) {
        std::fprintf(stderr, "%s: %s\n", device, drive.statusText.c_str());
        return 1;
    }
    std::printf("%llu %.3f\n", static_cast<unsigned long long>(drive.imageSize), Seconds(begin, end));
    return 0;
}

int Capacity(const char* device) {
    auto table = std::make_unique<DriveTable>();
    DriveRecord& drive = table->records[0];
    if (!Describe(drive, device)) return 1;
    // On a block device, O_EXCL without O_CREAT makes the open fail while the device is mounted or
    // otherwise held exclusively. O_DIRECT keeps the page cache out of the timing.
    drive.driveHandle = ::open(device, O_RDWR | O_DIRECT | O_CLOEXEC | O_EXCL);
    if (drive.driveHandle < 0) {
        std::perror(device);
        return 1;
    }
    runState = RunState::Running;
    const int64_t begin = CounterNow();
    const int result = CheckRealCapacity(drive);
    const int64_t checked = CounterNow();
    // Only a check that ran to a genuine result has a time worth comparing.
    if (result != CapacityGenuine) {
        std::fprintf(stderr, "%s: %s\n", device, drive.statusText.c_str());
        return 1;
    }
    // The check's writes alone: its positions, once, from one buffer.
    platform::PageBuffer buffer(CapacityProbeBytes);
    std::memset(buffer.Data(), 0, CapacityProbeBytes);
    // Worked out before the clock starts, from the same size the check was given.
    const std::vector<uint64_t> offsets = CapacityProbeOffsets(drive.diskSize);
    const int64_t writesBegin = CounterNow();
    for (uint64_t offset : offsets) {
        // Cuts a probe at the device's end: with 4096 bytes left and a larger probe size, 4096 are
        // written.
        const size_t length = static_cast<size_t>(std::min<uint64_t>(CapacityProbeBytes, drive.diskSize - offset));
        if (!platform::WriteAt(drive.driveHandle, buffer.Data(), length, offset).Ok()) return 1;
    }
    ::fsync(drive.driveHandle);
    // Read after the fsync, so the flush counts as part of the writes.
    const int64_t writesEnd = CounterNow();
    ::close(drive.driveHandle);
    runState = RunState::Idle;
    const double check = Seconds(begin, checked);
    const double writes = Seconds(writesBegin, writesEnd);
    // A check of 3 s against writes of 1.5 s prints a ratio of 2.00.
    std::printf("%.3f %.3f %.2f\n", check, writes, check / writes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "write") == 0)
        return Write(argv[2], argv[3], !(argc >= 5 && std::strcmp(argv[4], "--no-map") == 0));
    if (argc == 3 && std::strcmp(argv[1], "capacity") == 0) return Capacity(argv[2]);
    std::fprintf(stderr, "usage: %s write IMAGE DEVICE [--no-map] | capacity DEVICE\n", argv[0]);
    // Exit code 2 means wrong usage; a run that failed returns 1.
    return 2;
}
