// Zeroes one whole block device with the zero job's worker and prints the
// throughput. Destroys the device's contents.
//
//   zero_bench /dev/loopN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "common/ProcessState.h"
#include "jobs/zero/ZeroJob.h"
#include "platform/linux/BlockDevice.h"

int main(int argc, char** argv) {
    using namespace tarnwick;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BLOCK-DEVICE\n", argv[0]);
        return 2;
    }
    auto drive = std::make_unique<DriveRecord>();
    drive->devicePath = argv[1];
    // This descriptor is only for the queries below and is closed before ZeroWorker runs, since
    // the job opens the drive itself.
    int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    struct stat info {};
    ::fstat(fd, &info);
    drive->diskDevice = info.st_rdev;  // the identity the job checks when it opens the drive
    drive->diskSequence = platform::DiskSequenceOf(info.st_rdev);
    drive->diskSize = platform::DeviceSize(fd);
    drive->bytesPerSector = platform::LogicalSectorSize(fd);
    ::close(fd);
    drive->partitions.resize(1);
    drive->selected = true;

    runState = RunState::Running;
    const int64_t begin = CounterNow();
    // Called directly on this thread, not started as a thread of its own, so the call returns when
    // the work is over and begin to end spans all of it.
    ZeroWorker(*drive);
    const int64_t end = CounterNow();
    runState = RunState::Idle;

    if (drive->status.load() != DriveStatus::Done) {
        std::fprintf(stderr, "zeroing failed: %s\n", drive->statusText.c_str());
        return 1;
    }
    const double seconds = static_cast<double>(end - begin) / counterFrequency;
    // Both times end at the same reading, but this one starts at the drive's own startTime, so
    // whatever the worker did before setting that is left out. The output is the bytes, then the
    // whole call's seconds, then these.
    const double transfer = static_cast<double>(end - drive->startTime.load()) / counterFrequency;
    std::printf("%llu %.3f %.3f\n", static_cast<unsigned long long>(drive->driveBytes.load()), seconds, transfer);
    return 0;
}
