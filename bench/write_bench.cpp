// Writes one image file to whole block devices with the write job, all side
// by side as a run does, and prints the seconds from the release of the
// workers to the last one's end. Destroys the devices' contents.
//
//   write_bench [--verify] IMAGE /dev/loopA [/dev/loopB ...]
//
// Prints: bytes-per-drive drives seconds; with --verify (each drive
// verified after its write) the process's CPU seconds of the run follow;
// then one line per drive, "drive DEVICE MB/s" (its image bytes over its own
// time, from its first write to its flush), and "peak-rss-kib N", the
// process's peak resident memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/ProcessState.h"
#include "jobs/write/WriteJob.h"
#include "platform/linux/BlockDevice.h"

namespace {

double CpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnwick;
    const bool verify = argc > 1 && std::strcmp(argv[1], "--verify") == 0;
    if (verify) {
        --argc;
        ++argv;
    }
    if (argc < 3 || argc - 2 > MaxDrives) {
        std::fprintf(stderr, "usage: %s [--verify] IMAGE BLOCK-DEVICE...\n", argv[0]);
        return 2;
    }
    auto table = std::make_unique<DriveTable>();
    for (int i = 2; i < argc; ++i) {
        DriveRecord& drive = table->records[i - 2];
        int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode)) {
            std::perror(argv[i]);
            return 1;
        }
        drive.devicePath = argv[i];
        drive.displayName = argv[i];
        drive.diskDevice = info.st_rdev;
        drive.diskSequence = platform::DiskSequenceOf(info.st_rdev);
        drive.diskSize = platform::DeviceSize(fd);
        drive.bytesPerSector = platform::LogicalSectorSize(fd);
        drive.partitions.resize(1);
        drive.selected = true;
        ::close(fd);
    }

    currentAction = ActionType::Write;
    runState = RunState::Idle;
    StartWriteJob(*table, {argv[1], verify, false}, [](const std::string&) { return false; }, {});
    if (runState.load() == RunState::StartFailed) return 1;
    const double cpuBegin = CpuSeconds();
    const int64_t begin = CounterNow();
    runState = RunState::Running;
    int failed = 0;
    for (auto& drive : table->records) {
        if (!drive.workerThread.joinable()) continue;
        drive.workerThread.join();
        if (drive.status.load() != DriveStatus::Done) {
            std::fprintf(stderr, "%s: %s\n", drive.devicePath.c_str(), drive.statusText.c_str());
            ++failed;
        }
    }
    const int64_t end = CounterNow();
    runState = RunState::Idle;
    if (failed) return 1;
    std::printf("%llu %d %.3f", static_cast<unsigned long long>(table->records[0].imageSize), argc - 2,
                static_cast<double>(end - begin) / counterFrequency);
    if (verify) std::printf(" %.3f", CpuSeconds() - cpuBegin);
    std::printf("\n");
    for (auto& drive : table->records) {
        if (drive.devicePath.empty()) continue;
        const double seconds = static_cast<double>(drive.endTime.load() - drive.startTime.load()) / counterFrequency;
        std::printf("drive %s %.1f\n", drive.devicePath.c_str(),
                    seconds > 0 ? static_cast<double>(drive.imageSize.load()) / 1e6 / seconds : 0.0);
    }
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, "VmHWM:", 6) == 0) std::printf("peak-rss-kib %ld\n", std::strtol(line + 6, nullptr, 10));
        std::fclose(status);
    }
    return 0;
}
