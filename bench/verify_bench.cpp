// Verification throughput against what bounds it: an O_DIRECT read of the
// same drive in 1 MiB requests, and Crypto++ MD5 of the same bytes on one
// core. Verification reads the drive and feeds MD5, SHA-1 and the byte sum;
// it should run at the pace of the slower of the two. Prints the figures and
// the ratio; needs root (a loop device with direct I/O over a scratch file).
//
//   verify_bench [size-MiB] [rounds]
//
// The scratch file goes into VERIFY_BENCH_DIR, else beside the program; it
// must be on a disk, not in memory.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/resource.h>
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
#include "image/Verification.h"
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

struct Figures {
    double read = 0;  // MB/s
    double md5 = 0;
    double verify = 0;
};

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
    unlink(file.c_str());
    if (results.empty()) return 1;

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
    return 0;
}
