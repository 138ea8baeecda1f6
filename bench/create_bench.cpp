// Create throughput against what bounds it: an O_DIRECT read of the same
// drive in 1 MiB requests, and Crypto++ MD5 of the same bytes on one core.
// The create job reads the drive, writes the image file (flushed to the
// disk before it counts as made) and feeds MD5, SHA-1 and the byte sum on
// threads of their own; it should keep the pace of the slower of the two.
// Prints the figures, the ratio and the CPU seconds per GiB created; needs
// root (a loop device with direct I/O over a scratch file).
//
//   create_bench [size-MiB] [rounds]
//
// The scratch drive and the image go into CREATE_BENCH_DIR, else beside the
// program; it must be on a disk, not in memory. CREATE_BENCH_IMAGE_DIR puts
// the image elsewhere (in memory, say, to see the job's pace without the
// destination disk). Since the image is on its disk before the job counts
// as done, the destination's own write speed (buffered writes and fsync, as
// the job writes) is printed as well: when it is the slowest, it bounds the
// create instead.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ProcessState.h"
#include "drives/DriveTable.h"
#include "jobs/create/CreateJob.h"
#include "bench/BenchSupport.h"
#include "platform/linux/BlockDevice.h"

namespace {

using namespace tarnwick;

constexpr size_t Block = 1 << 20;
constexpr long TmpfsMagic = 0x01021994;
constexpr long RamfsMagic = 0x858458f6;

using bench::Median;
using bench::Run;
using bench::Seconds;

// User and system CPU seconds of the whole process, every thread included.
double CpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Bytes that no compressor or hole can shortcut.
void FillScratch(int fd, uint64_t size) {
    platform::PageBuffer buffer(Block);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto* words = static_cast<uint64_t*>(buffer.Data());
    for (uint64_t offset = 0; offset < size; offset += Block) {
        for (size_t i = 0; i < Block / 8; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
        if (pwrite(fd, buffer.Data(), Block, static_cast<off_t>(offset)) != static_cast<ssize_t>(Block)) {
            std::perror("write scratch file");
            std::exit(1);
        }
    }
    fsync(fd);
}

struct Figures {
    double read = 0;  // MB/s
    double md5 = 0;
    double write = 0;  // the destination: buffered writes, then fsync
    double create = 0;
    double cpuPerGiB = 0;
};

// One create of `device` into `image` as a run drives it: set-up, Running,
// the worker's end. False when the job did not end Done.
bool CreateOnce(const std::string& device, uint64_t size, const std::string& image, double& seconds, double& cpu) {
    auto table = std::make_unique<DriveTable>();
    DriveRecord& drive = table->records[0];
    drive.devicePath = device;
    drive.displayName = "bench";
    drive.diskSize = size;
    struct stat info {};
    if (stat(device.c_str(), &info) == 0) {
        drive.diskDevice = info.st_rdev;
        drive.diskSequence = platform::DiskSequenceOf(info.st_rdev);
    }
    drive.partitions.resize(1);
    drive.selected = true;
    currentAction = ActionType::Create;
    runState = RunState::Idle;
    const double cpuBefore = CpuSeconds();
    StartCreateJob(*table, {image, false}, {});
    const int64_t begin = CounterNow();
    runState = RunState::Running;
    drive.workerThread.join();
    seconds = Seconds(begin, CounterNow());
    cpu = CpuSeconds() - cpuBefore;
    runState = RunState::Idle;
    if (drive.status.load() != DriveStatus::Done) {
        std::fprintf(stderr, "create ended %d: %s\n", static_cast<int>(drive.status.load()), drive.statusText.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t sizeMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const uint64_t size = sizeMiB * Block;
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root (loop devices)\n");
        return 1;
    }
    std::string folder;
    if (const char* dir = std::getenv("CREATE_BENCH_DIR"); dir && *dir) {
        folder = dir;
    } else {
        std::string self = argv[0];
        folder = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
    }
    struct statfs fs {};
    if (statfs(folder.c_str(), &fs) == 0 && (fs.f_type == TmpfsMagic || fs.f_type == RamfsMagic)) {
        std::fprintf(stderr, "%s is in memory; set CREATE_BENCH_DIR to a folder on a disk\n", folder.c_str());
        return 1;
    }
    std::string file = folder + "/create-bench-XXXXXX";
    const int scratch = mkstemp(file.data());
    if (scratch < 0) {
        std::perror(file.c_str());
        return 1;
    }
    FillScratch(scratch, size);
    close(scratch);
    std::string image = file + ".bin";
    if (const char* dir = std::getenv("CREATE_BENCH_IMAGE_DIR"); dir && *dir)
        image = std::string(dir) + "/" + file.substr(file.rfind('/') + 1) + ".bin";
    const std::string device = Run({"losetup", "--find", "--show", "--direct-io=on", file});
    if (device.empty()) {
        std::fprintf(stderr, "losetup failed\n");
        unlink(file.c_str());
        return 1;
    }
    std::printf("device %s over %s (%llu MiB), image %s, %d rounds, 1 MiB requests, %u cores\n", device.c_str(),
                file.c_str(), static_cast<unsigned long long>(sizeMiB), image.c_str(), rounds,
                std::thread::hardware_concurrency());

    const int fd = open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    platform::PageBuffer buffer(Block);
    std::vector<Figures> results;
    for (int round = 1; fd >= 0 && round <= rounds; ++round) {
        Figures figures;
        // O_DIRECT read alone.
        int64_t begin = CounterNow();
        for (uint64_t offset = 0; offset < size; offset += Block) platform::ReadAt(fd, buffer.Data(), Block, offset);
        figures.read = size / Seconds(begin, CounterNow()) / 1e6;

        // MD5 alone on this thread, of the same bytes (the reads not timed).
        CryptoPP::Weak1::MD5 md5;
        double md5Seconds = 0;
        for (uint64_t offset = 0; offset < size; offset += Block) {
            platform::ReadAt(fd, buffer.Data(), Block, offset);
            begin = CounterNow();
            md5.Update(static_cast<const CryptoPP::byte*>(buffer.Data()), Block);
            md5Seconds += Seconds(begin, CounterNow());
        }
        CryptoPP::byte digest[16];
        md5.Final(digest);
        figures.md5 = size / md5Seconds / 1e6;

        // The destination alone: the same bytes written and flushed.
        const int out = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        begin = CounterNow();
        for (uint64_t offset = 0; out >= 0 && offset < size; offset += Block)
            if (pwrite(out, buffer.Data(), Block, static_cast<off_t>(offset)) != static_cast<ssize_t>(Block)) break;
        if (out >= 0) {
            fsync(out);
            close(out);
        }
        figures.write = size / Seconds(begin, CounterNow()) / 1e6;
        unlink(image.c_str());

        // The create job: read, write, flush, MD5 + SHA-1 + byte sum.
        double seconds = 0;
        double cpu = 0;
        if (CreateOnce(device, size, image, seconds, cpu)) {
            figures.create = size / seconds / 1e6;
            figures.cpuPerGiB = cpu / (static_cast<double>(size) / (1u << 30));
        }
        unlink(image.c_str());
        unlink((image.substr(0, image.size() - 4) + ".log").c_str());
        const double bound = std::min(figures.read, figures.md5);
        std::printf("round %d: O_DIRECT read %.1f MB/s, MD5 one core %.1f MB/s, destination write %.1f MB/s, "
                    "create %.1f MB/s, ratio %.2f (%.2f counting the destination), CPU %.2f s per GiB\n",
                    round, figures.read, figures.md5, figures.write, figures.create, figures.create / bound,
                    figures.create / std::min(bound, figures.write), figures.cpuPerGiB);
        results.push_back(figures);
    }
    if (fd >= 0) close(fd);
    Run({"losetup", "-d", device});
    unlink(file.c_str());
    if (results.empty()) return 1;

    std::vector<double> reads, md5s, writes, creates, cpus;
    for (const Figures& f : results) {
        reads.push_back(f.read);
        writes.push_back(f.write);
        md5s.push_back(f.md5);
        creates.push_back(f.create);
        cpus.push_back(f.cpuPerGiB);
    }
    const double read = Median(reads), md5 = Median(md5s), write = Median(writes), create = Median(creates);
    std::printf("median of %d: O_DIRECT read %.1f MB/s, MD5 %.1f MB/s, destination write %.1f MB/s, create %.1f MB/s; "
                "ratio create/min(read, MD5) %.2f; create/min(read, MD5, destination) %.2f; CPU %.2f s per GiB "
                "created\n",
                rounds, read, md5, write, create, create / std::min(read, md5),
                create / std::min({read, md5, write}), Median(cpus));
    return 0;
}
