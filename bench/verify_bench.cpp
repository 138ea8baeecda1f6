// Verification throughput against what bounds it: an O_DIRECT read of the
// same drive in 1 MiB requests, and Crypto++ MD5 of the same bytes on one
// core. VerifyImage reads the drive and feeds MD5, SHA-1 and the byte sum;
// it should run at the pace of the slower of the two. Prints the figures and
// the ratio; needs root (loop devices with direct I/O over scratch files).
//
// Then the write job's own verification, by comparison with the image's
// blocks, side by side with the two-sided hashing it replaced:
//   - one drive, a raw image: the verification's time against an O_DIRECT
//     read of the drive, and the CPU seconds of the whole write with it;
//   - `drives` drives: the CPU each drive's verification costs per GiB
//     beyond the run's one pass over the image.
//
//   verify_bench [size-MiB] [rounds] [drives]
//
// The scratch file goes into VERIFY_BENCH_DIR, else beside the program; it
// must be on a disk, not in memory.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/ProcessState.h"
#include "image/Checksums.h"
#include "image/ImageHeader.h"
#include "image/DriveCompare.h"
#include "image/ImageDataPass.h"
#include "image/Verification.h"
#include "jobs/write/WriteJob.h"
#include "bench/BenchSupport.h"
#include "platform/linux/BlockDevice.h"

namespace {

using namespace tarnwick;

constexpr size_t Block = VerifyBlockSize;
constexpr long TmpfsMagic = 0x01021994;
constexpr long RamfsMagic = 0x858458f6;

using bench::Median;
using bench::Run;
using bench::Seconds;

// CPU seconds (user and system, every thread) of the process so far.
double CpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long PeakRssKiB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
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

// A loop device with direct I/O over a new preallocated file in `folder`.
struct ScratchDrive {
    std::string file;
    std::string device;
    ScratchDrive(const std::string& folder, uint64_t size) {
        file = folder + "/verify-bench-drive-XXXXXX";
        const int fd = mkstemp(file.data());
        if (fd < 0 || posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0) {
            std::perror(file.c_str());
            if (fd >= 0) close(fd);
            return;
        }
        close(fd);
        device = Run({"losetup", "--find", "--show", "--direct-io=on", file});
    }
    ~ScratchDrive() {
        if (!device.empty()) Run({"losetup", "-d", device});
        if (!file.empty()) unlink(file.c_str());
    }
};

// A drive's record as discovery fills it.
bool Describe(DriveRecord& drive, const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode)) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    drive.devicePath = device;
    drive.displayName = device.substr(device.rfind('/') + 1);
    drive.diskDevice = info.st_rdev;
    drive.diskSequence = platform::DiskSequenceOf(info.st_rdev);
    drive.diskSize = platform::DeviceSize(fd);
    drive.bytesPerSector = platform::LogicalSectorSize(fd);
    drive.partitions.resize(1);
    drive.selected = true;
    ::close(fd);
    return true;
}

struct WriteRun {
    double seconds = 0;        // from Running to the last worker's end
    double cpu = 0;            // CPU seconds of the process meanwhile
    double verifySeconds = 0;  // the longest verification of a drive
    bool ok = false;
};

// The write job over `devices`, as a run does it.
WriteRun RunWrite(const std::string& image, const std::vector<std::string>& devices, bool verify) {
    WriteRun result;
    auto table = std::make_unique<DriveTable>();
    for (size_t i = 0; i < devices.size(); ++i)
        if (!Describe(table->records[i], devices[i])) return result;
    currentAction = ActionType::Write;
    runState = RunState::Idle;
    JobOptions options;
    options.imagePath = image;
    options.verify = verify;
    options.useBlockMap = false;
    StartWriteJob(*table, options, [](const std::string&) { return false; }, {});
    if (runState.load() == RunState::StartFailed) return result;
    const double cpuBefore = CpuSeconds();
    const int64_t begin = CounterNow();
    runState = RunState::Running;
    result.ok = true;
    for (size_t i = 0; i < devices.size(); ++i) {
        DriveRecord& drive = table->records[i];
        if (drive.workerThread.joinable()) drive.workerThread.join();
        const int64_t ended = CounterNow();
        if (drive.status.load() != DriveStatus::Done) {
            std::fprintf(stderr, "%s: %s\n", drive.devicePath.c_str(), drive.statusText.c_str());
            result.ok = false;
        }
        // One drive: its join is the end of its verification.
        if (verify && devices.size() == 1) result.verifySeconds = Seconds(drive.verifyStartTime.load(), ended);
    }
    result.seconds = Seconds(begin, CounterNow());
    result.cpu = CpuSeconds() - cpuBefore;
    runState = RunState::Idle;
    return result;
}

// MB/s of an O_DIRECT read of `size` bytes of `device` in 1 MiB requests.
double DirectRead(const std::string& device, uint64_t size) {
    const int fd = open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return 0;
    platform::PageBuffer buffer(Block);
    const int64_t begin = CounterNow();
    for (uint64_t offset = 0; offset < size; offset += Block) platform::ReadAt(fd, buffer.Data(), Block, offset);
    const double rate = size / Seconds(begin, CounterNow()) / 1e6;
    close(fd);
    return rate;
}

// The drive's verification as a compressed image's drives were verified
// before the comparison: the drive read and hashed, the image's digests
// given (the decoder's). CPU seconds.
double DigestVerificationCpu(const std::string& device, const std::string& image, uint64_t size,
                             const ImageDigests& digests) {
    auto drive = std::make_unique<DriveRecord>();
    Describe(*drive, device);
    drive->imagePath = image;
    drive->imageSize = size;
    drive->driveHandle = open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    currentAction = ActionType::Write;
    runState = RunState::Running;
    const double cpuBefore = CpuSeconds();
    if (VerifyDriveAgainst(*drive, digests) != 1) std::fprintf(stderr, "VerifyDriveAgainst did not match\n");
    const double cpu = CpuSeconds() - cpuBefore;
    runState = RunState::Idle;
    close(drive->driveHandle);
    return cpu;
}

// A compressed (zstd) image of the same data: the write job's verification
// now (each drive compared with the decoded image, read again from the ring
// or the spill file, the decoder's digests) against before (each drive read
// and hashed against the decoder's digests). Both include the decoder's one
// MD5 and SHA-1 of the run (`passCpu` stands for it in "before").
void CompressedFigures(const std::string& folder, const std::string& image, uint64_t size,
                       const std::vector<std::string>& devices, const ImageDigests& digests, double passCpu) {
    const std::string packed = folder + "/verify_bench.img.zst";
    platform::ToolResult tool;
    if (!platform::RunTool({"zstd", "-1", "-T0", "-q", "-f", image, "-o", packed}, tool) || !tool.Ok()) {
        std::fprintf(stderr, "zstd failed: no compressed figures\n");
        return;
    }
    const double gib = static_cast<double>(size) / (1024.0 * 1024 * 1024);
    std::printf("\n-- a compressed (zstd -1) image of the same data --\n");
    const std::vector<std::string> one{devices[0]};
    std::vector<double> nowOne, beforeOne;
    bool ok = true;
    for (int round = 0; round < 3; ++round) {
        const WriteRun plain = RunWrite(packed, one, false);
        const WriteRun verified = RunWrite(packed, one, true);
        ok = ok && plain.ok && verified.ok;
        nowOne.push_back((verified.cpu - plain.cpu) / gib);
        beforeOne.push_back((passCpu + DigestVerificationCpu(devices[0], image, size, digests)) / gib);
    }
    if (!ok) std::fprintf(stderr, "a write failed: figures below are not meaningful\n");
    std::printf("compressed, 1 drive: verification CPU per GiB verified, the run's digests included: by comparison "
                "%.3f s | before (the drive hashed) %.3f s (median of 3)\n",
                Median(nowOne), Median(beforeOne));
    if (devices.size() > 1) {
        const WriteRun plain = RunWrite(packed, devices, false);
        const WriteRun verified = RunWrite(packed, devices, true);
        if (!plain.ok || !verified.ok) std::fprintf(stderr, "a write failed: figures below are not meaningful\n");
        const double drives = static_cast<double>(devices.size());
        const double now = (verified.cpu - plain.cpu - passCpu) / drives / gib;
        const double before = DigestVerificationCpu(devices[0], image, size, digests) / gib;
        std::printf("compressed, %zu drives: verification CPU per drive per GiB beyond the run's digests: by "
                    "comparison %.3f s | before (each drive hashed) %.3f s | wall with verification %.2f s, "
                    "without %.2f s\n",
                    devices.size(), now, before, verified.seconds, plain.seconds);
    }
    unlink(packed.c_str());
}

// The comparison's verification of the write job, side by side with
// VerifyImage of the same raw image (both sides read and hashed, as every
// drive was verified before).
void WriteJobFigures(const std::string& folder, const std::string& image, uint64_t size, int drives) {
    std::printf("\n-- the write job's verification, a raw image of %llu MiB --\n",
                static_cast<unsigned long long>(size / Block));
    std::vector<std::unique_ptr<ScratchDrive>> scratch;
    std::vector<std::string> devices;
    for (int i = 0; i < drives; ++i) {
        scratch.push_back(std::make_unique<ScratchDrive>(folder, size + 16 * Block));
        if (scratch.back()->device.empty()) {
            std::fprintf(stderr, "losetup failed\n");
            return;
        }
        devices.push_back(scratch.back()->device);
    }
    // The image in the page cache, as for every write after a first.
    {
        const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
        platform::PageBuffer buffer(Block);
        for (uint64_t offset = 0; fd >= 0 && offset < size; offset += Block) platform::ReadAt(fd, buffer.Data(), Block, offset);
        if (fd >= 0) close(fd);
    }
    const double gib = static_cast<double>(size) / (1024.0 * 1024 * 1024);

    // One drive.
    const std::vector<std::string> one{devices[0]};
    const WriteRun plain = RunWrite(image, one, false);
    const WriteRun verified = RunWrite(image, one, true);
    const double read = DirectRead(devices[0], size);
    // VerifyImage of the same drive against the same raw image file.
    double oldSeconds = 0, oldCpu = 0;
    {
        auto drive = std::make_unique<DriveRecord>();
        Describe(*drive, devices[0]);
        drive->imagePath = image;
        drive->imageSize = size;
        drive->imageHasHeader = false;
        drive->driveHandle = open(devices[0].c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        drive->imageHandle = open(image.c_str(), O_RDONLY | O_CLOEXEC);
        currentAction = ActionType::Write;
        runState = RunState::Running;
        const double cpuBefore = CpuSeconds();
        const int64_t begin = CounterNow();
        if (VerifyImage(*drive) != 1) std::fprintf(stderr, "VerifyImage did not match\n");
        oldSeconds = Seconds(begin, CounterNow());
        oldCpu = CpuSeconds() - cpuBefore;
        runState = RunState::Idle;
        close(drive->driveHandle);
        close(drive->imageHandle);
    }
    // The run's one pass over the image, alone.
    double passCpu = 0;
    ImageDigests digests;
    {
        auto drive = std::make_unique<DriveRecord>();
        runState = RunState::Running;
        const double cpuBefore = CpuSeconds();
        ImageDataPass pass(image, 0, size, nullptr, false);
        pass.Begin();
        pass.WholeImage(*drive, digests);
        passCpu = CpuSeconds() - cpuBefore;
        runState = RunState::Idle;
    }
    // The comparison alone (the drive holds the image, the image's digests
    // known), three times: its CPU is the verification's cost per drive.
    std::vector<double> compareCpus, compareSeconds;
    for (int round = 0; round < 3; ++round) {
        struct Known final : RunImageChecks {
            ImageDigests digests;
            bool WholeImage(DriveRecord&, ImageDigests& out) override {
                out = digests;
                return true;
            }
            bool MapRange(DriveRecord&, size_t, std::string&) override { return false; }
        } known;
        known.digests = digests;
        auto drive = std::make_unique<DriveRecord>();
        Describe(*drive, devices[0]);
        drive->imagePath = image;
        drive->imageSize = size;
        drive->driveHandle = open(devices[0].c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        drive->imageHandle = open(image.c_str(), O_RDONLY | O_CLOEXEC);
        FileImageBlocks blocks(drive->imageHandle, 0);
        runState = RunState::Running;
        const double cpuBefore = CpuSeconds();
        const int64_t begin = CounterNow();
        if (VerifyDriveByComparison(*drive, blocks, known) != 1) std::fprintf(stderr, "the comparison did not match\n");
        compareSeconds.push_back(Seconds(begin, CounterNow()));
        compareCpus.push_back(CpuSeconds() - cpuBefore);
        runState = RunState::Idle;
        close(drive->driveHandle);
        close(drive->imageHandle);
    }
    std::printf("1 drive: the comparison alone %.3f s (%.2fx the read), %.3f s CPU per GiB (median of 3)\n",
                Median(compareSeconds), size / Median(compareSeconds) / 1e6 / read, Median(compareCpus) / gib);
    if (!plain.ok || !verified.ok) std::fprintf(stderr, "a write failed: figures below are not meaningful\n");
    const double verifyRate = size / verified.verifySeconds / 1e6;
    std::printf("1 drive: O_DIRECT read %.1f MB/s (%.3f s) | verification by comparison %.3f s, %.1f MB/s, %.2fx the "
                "read | two-sided hashing (VerifyImage) %.3f s, %.2fx the read\n",
                read, size / read / 1e6, verified.verifySeconds, verifyRate, verifyRate / read, oldSeconds,
                size / oldSeconds / 1e6 / read);
    std::printf("1 drive: CPU of the whole write with verification %.2f s (%.2f s per GiB), wall %.2f s | the write "
                "alone %.2f s CPU, wall %.2f s | the image pass alone %.2f s CPU | verification beyond the pass %.3f s "
                "CPU per GiB | two-sided hashing's verification alone %.2f s CPU\n",
                verified.cpu, verified.cpu / gib, verified.seconds, plain.cpu, plain.seconds, passCpu,
                (verified.cpu - plain.cpu - passCpu) / gib, oldCpu);

    if (drives > 1) {
        const WriteRun manyPlain = RunWrite(image, devices, false);
        const WriteRun many = RunWrite(image, devices, true);
        if (!manyPlain.ok || !many.ok) std::fprintf(stderr, "a write failed: figures below are not meaningful\n");
        const double perDrive = (many.cpu - manyPlain.cpu - passCpu) / drives / gib;
        std::printf("%d drives: CPU with verification %.2f s, wall %.2f s | without %.2f s, wall %.2f s | the run's "
                    "image pass %.2f s | verification per drive per GiB beyond the pass %.3f s | two-sided hashing "
                    "per drive per GiB %.2f s\n",
                    drives, many.cpu, many.seconds, manyPlain.cpu, manyPlain.seconds, passCpu, perDrive,
                    oldCpu / gib);
    }
    CompressedFigures(folder, image, size, devices, digests, passCpu);
}

struct Figures {
    double read = 0;  // MB/s
    double md5 = 0;
    double verify = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const uint64_t sizeMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int driveCount = argc > 3 ? std::max(1, std::min(std::atoi(argv[3]), static_cast<int>(MaxDrives))) : 8;
    const uint64_t size = sizeMiB * Block;
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root (loop devices)\n");
        return 1;
    }
    std::string folder;
    if (const char* dir = std::getenv("VERIFY_BENCH_DIR"); dir && *dir) {
        folder = dir;
    } else {
        std::string self = argv[0];
        folder = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
    }
    struct statfs fs {};
    if (statfs(folder.c_str(), &fs) == 0 && (fs.f_type == TmpfsMagic || fs.f_type == RamfsMagic)) {
        std::fprintf(stderr, "%s is in memory; set VERIFY_BENCH_DIR to a folder on a disk\n", folder.c_str());
        return 1;
    }
    std::string file = folder + "/verify-bench-XXXXXX";
    const int scratch = mkstemp(file.data());
    if (scratch < 0) {
        std::perror(file.c_str());
        return 1;
    }
    FillScratch(scratch, size);
    close(scratch);
    const std::string device = Run({"losetup", "--find", "--show", "--direct-io=on", file});
    if (device.empty()) {
        std::fprintf(stderr, "losetup failed\n");
        unlink(file.c_str());
        return 1;
    }
    std::printf("device %s over %s (%llu MiB), %d rounds, 1 MiB requests\n", device.c_str(), file.c_str(),
                static_cast<unsigned long long>(sizeMiB), rounds);

    const int fd = open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    platform::PageBuffer buffer(Block);
    std::vector<Figures> results;
    std::string md5Text, sha1Text;
    uint64_t byteSum = 0;
    long verifyRssGrowth = 0;
    for (int round = 1; fd >= 0 && round <= rounds; ++round) {
        Figures figures;
        // O_DIRECT read alone.
        int64_t begin = CounterNow();
        for (uint64_t offset = 0; offset < size; offset += Block) platform::ReadAt(fd, buffer.Data(), Block, offset);
        figures.read = size / Seconds(begin, CounterNow()) / 1e6;

        // MD5 alone on this thread, of the same bytes (the reads not timed);
        // SHA-1 and the byte sum for the header, not timed either.
        CryptoPP::Weak1::MD5 md5;
        CryptoPP::SHA1 sha1;
        double md5Seconds = 0;
        byteSum = 0;
        for (uint64_t offset = 0; offset < size; offset += Block) {
            platform::ReadAt(fd, buffer.Data(), Block, offset);
            const auto* data = static_cast<const uint8_t*>(buffer.Data());
            begin = CounterNow();
            md5.Update(data, Block);
            md5Seconds += Seconds(begin, CounterNow());
            sha1.Update(data, Block);
            byteSum = AddByteSum(byteSum, data, Block);
        }
        figures.md5 = size / md5Seconds / 1e6;
        std::vector<uint8_t> digest(md5.DigestSize());
        md5.Final(digest.data());
        DigestToHex(md5Text, 256, digest.data(), digest.size());
        digest.resize(sha1.DigestSize());
        sha1.Final(digest.data());
        DigestToHex(sha1Text, 256, digest.data(), digest.size());

        // The verification of a write job whose image has a header: the
        // drive read once, both digests and the byte sum.
        auto drive = std::make_unique<DriveRecord>();
        drive->devicePath = device;
        drive->displayName = "bench";
        drive->diskSize = size;
        drive->imageSize = size;
        drive->imageHasHeader = true;
        ImageHeader header;
        header.versionMajor = 1;
        header.versionMinor = 3;
        header.versionBuild = 1002;
        header.dataSize = size;
        header.byteSum = byteSum;
        header.md5Text = md5Text;
        header.sha1Text = sha1Text;
        drive->imageHeader = EncodeImageHeader(header);
        drive->driveHandle = fd;
        drive->imageHandle = fd;  // not read: the header is the reference
        currentAction = ActionType::Write;
        const long rssBefore = PeakRssKiB();
        begin = CounterNow();
        const int matched = VerifyImage(*drive);
        figures.verify = size / Seconds(begin, CounterNow()) / 1e6;
        verifyRssGrowth = std::max(verifyRssGrowth, PeakRssKiB() - rssBefore);
        if (!matched) {
            std::fprintf(stderr, "verification did not match\n");
            figures.verify = 0;
        }
        const double bound = std::min(figures.read, figures.md5);
        std::printf("round %d: O_DIRECT read %.1f MB/s, MD5 one core %.1f MB/s, VerifyImage %.1f MB/s, ratio %.2f\n",
                    round, figures.read, figures.md5, figures.verify, figures.verify / bound);
        results.push_back(figures);
    }
    if (fd >= 0) close(fd);
    Run({"losetup", "-d", device});
    if (results.empty()) {
        unlink(file.c_str());
        return 1;
    }

    std::vector<double> reads, md5s, verifies;
    for (const Figures& f : results) {
        reads.push_back(f.read);
        md5s.push_back(f.md5);
        verifies.push_back(f.verify);
    }
    // The byte sum alone, from memory: it must stay far above the rest.
    const int64_t sumBegin = CounterNow();
    uint64_t sum = 0;
    for (int i = 0; i < 2048; ++i) sum = AddByteSum(sum, static_cast<const uint8_t*>(buffer.Data()), Block);
    const double sumRate = 2048.0 * Block / Seconds(sumBegin, CounterNow()) / 1e6;
    std::printf("byte sum from memory %.0f MB/s (sum %llu)\n", sumRate, static_cast<unsigned long long>(sum));

    const double read = Median(reads), md5 = Median(md5s), verify = Median(verifies);
    std::printf("median of %d: O_DIRECT read %.1f MB/s, MD5 %.1f MB/s, VerifyImage %.1f MB/s; "
                "ratio VerifyImage/min(read, MD5) %.2f; peak memory growth during verification %ld KiB\n",
                rounds, read, md5, verify, verify / std::min(read, md5), verifyRssGrowth);

    // The scratch file is the raw image of the write job's figures.
    WriteJobFigures(folder, file, size, driveCount);
    unlink(file.c_str());
    return 0;
}
