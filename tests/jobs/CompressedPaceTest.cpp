// A compressed image written to a fast loop drive beside a slow FUSE drive
// that holds its writes: the fast drive is written whole and verified while
// the slow one is still held (whole image and block map), the spill file is
// open only while the run is and holds the all-zero blocks as holes, it is
// gone after an abort, a failed and a pulled drive, and a cache folder
// without room (too small, read-only), or a spill file that reaches its file
// system's free floor, keeps every drive at the slow drive's pace, said once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/ProcessState.h"
#include "jobs/write/WriteJob.h"
#include "tests/jobs/BlockMapSupport.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t ImageBytes = 48 * MiB;  // longer than the ring
constexpr uint64_t DriveBytes = 64 * MiB;
constexpr const char* NoRoomLine =
    "Not enough room to let every drive go at its own pace: the slowest drive sets the pace.";

// An environment variable for one test, put back after it.
class Setting {
public:
    Setting(const char* name, const std::string& value) : name_(name) {
        const char* saved = std::getenv(name);
        hadOne_ = saved != nullptr;
        if (saved) saved_ = saved;
        setenv(name, value.c_str(), 1);
    }
    ~Setting() {
        if (hadOne_)
            setenv(name_, saved_.c_str(), 1);
        else
            unsetenv(name_);
    }
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

private:
    const char* name_;
    std::string saved_;
    bool hadOne_ = false;
};

// XDG_CACHE_HOME for one test.
class CacheHome {
public:
    explicit CacheHome(const std::string& home) : home_(home), setting_("XDG_CACHE_HOME", home) {}
    std::string Folder() const { return home_ + "/tarnwick"; }

private:
    std::string home_;
    Setting setting_;
};

// The descriptors of this process open on files in `folder` (an unnamed
// file's link reads "<folder>/#<inode> (deleted)"), as their /proc paths.
std::vector<std::string> OpenFilesIn(const std::string& folder) {
    std::vector<std::string> found;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return found;
    while (dirent* entry = readdir(fds)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[4096];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        if (std::string(target, static_cast<size_t>(n)).rfind(folder + "/", 0) == 0) found.push_back(link);
    }
    closedir(fds);
    return found;
}

// Names left in a folder (none when it is not there).
int EntriesIn(const std::string& folder) {
    int count = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++count;
        closedir(dir);
    }
    return count;
}

// A file system mounted on a folder of a test's own temporary folder, for as
// long as the test needs it.
class Mount {
public:
    Mount(const std::string& at, const std::string& options) : at_(at) {
        mkdir(at.c_str(), 0700);
        ok_ = Run({"mount", "-t", "tmpfs", "-o", options, "tarnwick-test", at}).exitCode == 0;
    }
    ~Mount() {
        if (ok_) Run({"umount", at_});
    }
    bool Ok() const { return ok_; }

private:
    std::string at_;
    bool ok_ = false;
};

// The image: pattern bytes with eight all-zero blocks in the middle; and its
// .zst beside it, with the bmaptool map of the raw image where asked.
struct PaceImage {
    std::vector<unsigned char> bytes;
    std::string raw;
    std::string packed;
};

PaceImage MakeImage(const TempDir& dir, bool withMap) {
    PaceImage image;
    image.raw = dir / "board.img";
    if (withMap) {
        MakeSparseImage(image.raw, ImageBytes, {{0, 8192}, {2 * MiB, 12 * MiB}, {24 * MiB, 16 * MiB}, {46 * MiB, 2 * MiB}});
        RunOrFail({"bmaptool", "create", "-o", image.raw + ".bmap", image.raw});
        image.bytes = ReadAllDirect(image.raw, ImageBytes);
    } else {
        image.bytes = PatternBytes(ImageBytes, 31);
        std::fill(image.bytes.begin() + 16 * MiB, image.bytes.begin() + 24 * MiB, 0);
        WriteFileBytes(image.raw, image.bytes);
    }
    image.packed = image.raw + ".zst";
    RunOrFail({"zstd", "-1", "-q", "-f", image.raw, "-o", image.packed});
    return image;
}

// A fast loop drive in slot 0 and a FUSE-backed one in slot 1, the image
// written to both on the workers' own threads.
class PaceRun {
public:
    explicit PaceRun(const std::vector<std::string>& slowFaults) : slow_(DriveBytes, slowFaults) {
        drives_.Add(DriveBytes);
        if (!slow_.Ready()) return;
        slowLoop_ = std::make_unique<LoopDevice>(slow_.Path());
        if (!slowLoop_->Ok()) return;
        DescribeDrive(drives_[1], slowLoop_->Path(), DriveBytes, 512, PartitionStyle::Mbr, 9);
        ready_ = true;
    }
    ~PaceRun() {
        slow_.Release();
        Join();
    }
    bool Ready() const { return ready_; }
    void Start(const std::string& image) {
        runState = RunState::Idle;
        currentAction = ActionType::Write;
        JobOptions options;
        options.imagePath = image;
        StartWriteJob(*drives_.table, options, {}, [](const std::string& text) { ADD_FAILURE() << text; });
        runState = RunState::Running;
    }
    void Join() {
        for (DriveRecord& drive : drives_.table->records)
            if (drive.workerThread.joinable()) drive.workerThread.join();
        runState = RunState::Idle;
        currentAction = ActionType::Zero;
    }
    DriveRecord& Fast() { return drives_[0]; }
    DriveRecord& Slow() { return drives_[1]; }
    FaultyFile& SlowFile() { return slow_; }
    std::string FastPath() const { return drives_.loops[0]->Path(); }
    std::string SlowPath() const { return slowLoop_->Path(); }

private:
    Drives drives_;
    FaultyFile slow_;
    std::unique_ptr<LoopDevice> slowLoop_;
    bool ready_ = false;
};

// The drive holds the image's bytes: all of them, or the mapped ranges.
void ExpectImageOn(const std::string& device, const PaceImage& image, bool mapped, const char* name) {
    const std::vector<unsigned char> drive = ReadAllDirect(device, ImageBytes);
    if (!mapped) {
        EXPECT_EQ(drive, image.bytes) << name;
        return;
    }
    for (const auto& [from, length] : std::vector<std::pair<uint64_t, uint64_t>>{
             {0, 8192}, {2 * MiB, 12 * MiB}, {24 * MiB, 16 * MiB}, {46 * MiB, 2 * MiB}})
        EXPECT_TRUE(std::equal(image.bytes.begin() + from, image.bytes.begin() + from + length, drive.begin() + from))
            << name << " at " << from;
}

// The slow drive holds its first write past 4 MiB until the fast one has
// ended: the fast drive is written whole and verified meanwhile, from the
// ring and the spill file; then the slow one is let go and ends the same.
TEST(CompressedPace, TheFastDriveEndsWhileTheSlowOneIsHeld) {
    REQUIRE_FUSE();
    if (!HaveTool("zstd") || !HaveTool("bmaptool")) GTEST_SKIP() << "needs zstd and bmaptool";
    for (const bool mapped : {false, true}) {
        const char* name = mapped ? "block map" : "whole image";
        TempDir dir;
        CacheHome cache(dir / "cache");
        const PaceImage image = MakeImage(dir, mapped);
        LogCapture log;
        PaceRun run({"--hold-from", std::to_string(4 * MiB)});
        ASSERT_TRUE(run.Ready()) << name;
        ReleaseAtExit release({&run.SlowFile()});
        run.Start(image.packed);
        ASSERT_TRUE(run.SlowFile().Held()) << name;
        ASSERT_TRUE(WaitFor([&] { return run.Fast().workerFinished.load(); }, 300))
            << name << ": the fast drive ended while the slow one was held";
        EXPECT_EQ(run.Fast().status.load(), DriveStatus::Done) << name << " " << run.Fast().statusText;
        EXPECT_EQ(run.Slow().status.load(), DriveStatus::Working) << name;
        ExpectImageOn(run.FastPath(), image, mapped, name);

        // One spill file, unnamed, in the cache folder; the zero blocks are
        // holes in it.
        const std::vector<std::string> spill = OpenFilesIn(cache.Folder());
        ASSERT_EQ(spill.size(), 1u) << name;
        struct stat info {};
        ASSERT_TRUE(WaitFor([&] { return stat(spill[0].c_str(), &info) == 0 && info.st_size == ImageBytes; }, 60))
            << name;
        EXPECT_LE(static_cast<uint64_t>(info.st_blocks) * 512, ImageBytes - 8 * MiB) << name;
        EXPECT_EQ(EntriesIn(cache.Folder()), 0) << name;

        run.SlowFile().Release();
        run.Join();
        EXPECT_EQ(run.Slow().status.load(), DriveStatus::Done) << name << " " << run.Slow().statusText;
        ExpectImageOn(run.SlowPath(), image, mapped, name);
        EXPECT_EQ(log.Count("MATCHED]"), 2) << name;  // both drives verified
        EXPECT_FALSE(log.Contains("NOT MATCHED")) << name;
        EXPECT_FALSE(log.Contains(NoRoomLine)) << name;
        EXPECT_TRUE(OpenFilesIn(cache.Folder()).empty()) << name << ": the spill file is gone";
    }
}

// A raw image file written anew while the slow drive is held before its
// first image byte: the fast drive ends MATCHED by the run's one pass over
// the old bytes; the slow one, written and compared from the file as it is
// now, is not verified by that pass's digests, which are no longer the
// file's: it fails, naming the change.
TEST(CompressedPace, ADriveWhoseImageChangedIsNotVerifiedByTheOldDigests) {
    REQUIRE_FUSE();
    TempDir dir;
    const std::string path = dir / "board.img";
    WriteFileBytes(path, PatternBytes(ImageBytes, 31));
    LogCapture log;
    PaceRun run({"--hold-from", "0"});
    ASSERT_TRUE(run.Ready());
    ReleaseAtExit release({&run.SlowFile()});
    run.Start(path);
    ASSERT_TRUE(run.SlowFile().Held());
    ASSERT_TRUE(WaitFor([&] { return run.Fast().workerFinished.load(); }, 300));
    EXPECT_EQ(run.Fast().status.load(), DriveStatus::Done) << run.Fast().statusText;
    const std::vector<unsigned char> changed = PatternBytes(ImageBytes, 32);
    WriteFileBytes(path, changed);
    run.SlowFile().Release();
    run.Join();
    EXPECT_EQ(ReadAllDirect(run.SlowPath(), ImageBytes), changed) << "written from the file as it is now";
    EXPECT_EQ(run.Slow().status.load(), DriveStatus::Failed) << run.Slow().statusText;
    EXPECT_TRUE(run.Slow().verifiedMd5.empty()) << run.Slow().verifiedMd5;
    EXPECT_TRUE(log.Contains("changed while Drive " + run.Slow().displayName));
}

// However the slow drive leaves, the spill file goes with the run, and the
// fast drive is not stalled by a drive that fails or is pulled.
TEST(CompressedPace, TheSpillFileIsGoneAfterAnAbortAFailedAndAPulledDrive) {
    REQUIRE_FUSE();
    if (!HaveTool("zstd")) GTEST_SKIP() << "needs zstd";
    TempDir dir;
    const PaceImage image = MakeImage(dir, false);
    const struct {
        const char* name;
        std::vector<std::string> faults;
        std::function<void(PaceRun&)> meanwhile;  // once the slow drive is held
        DriveStatus slowEnd;
    } cases[] = {
        {"abort", {"--hold-from", std::to_string(4 * MiB)},
         [](PaceRun& run) {
             runState = RunState::Aborting;
             run.SlowFile().Release();
         },
         DriveStatus::Aborted},
        {"failed drive", {"--fail-at", std::to_string(6 * MiB)}, nullptr, DriveStatus::Failed},
        {"pulled drive", {"--stall-from", std::to_string(6 * MiB)}, [](PaceRun& run) { run.SlowFile().Kill(); },
         DriveStatus::Failed},
    };
    for (const auto& c : cases) {
        CacheHome cache(dir / (std::string("cache-") + c.name));
        LogCapture log;
        PaceRun run(c.faults);
        ASSERT_TRUE(run.Ready()) << c.name;
        ReleaseAtExit release({&run.SlowFile()});
        run.Start(image.packed);
        if (c.meanwhile) {
            ASSERT_TRUE(run.SlowFile().Held()) << c.name;
            EXPECT_EQ(OpenFilesIn(cache.Folder()).size(), 1u) << c.name;
            c.meanwhile(run);
        }
        run.Join();
        EXPECT_EQ(run.Slow().status.load(), c.slowEnd) << c.name << " " << run.Slow().statusText;
        if (c.slowEnd == DriveStatus::Failed) {
            EXPECT_EQ(run.Fast().status.load(), DriveStatus::Done) << c.name << " " << run.Fast().statusText;
            ExpectImageOn(run.FastPath(), image, false, c.name);
        }
        EXPECT_TRUE(OpenFilesIn(cache.Folder()).empty()) << c.name << ": the spill file is gone";
        EXPECT_EQ(EntriesIn(cache.Folder()), 0) << c.name;
    }
}

// A cache folder too small for the image, or read-only: no spill file, the
// one line, and the fast drive cannot end while the slow one is held; let
// go, both are written whole and verified.
TEST(CompressedPace, WithoutRoomTheSlowestDriveSetsThePace) {
    REQUIRE_FUSE();
    if (!HaveTool("zstd")) GTEST_SKIP() << "needs zstd";
    TempDir dir;
    const PaceImage image = MakeImage(dir, false);
    const struct {
        const char* name;
        const char* options;
    } cases[] = {{"small", "size=4m"}, {"read-only", "ro,size=64m"}};
    for (const auto& c : cases) {
        const std::string home = dir / (std::string("cache-") + c.name);
        Mount mount(home, c.options);
        ASSERT_TRUE(mount.Ok()) << c.name;
        CacheHome cache(home);
        LogCapture log;
        PaceRun run({"--hold-from", std::to_string(4 * MiB)});
        ASSERT_TRUE(run.Ready()) << c.name;
        ReleaseAtExit release({&run.SlowFile()});
        run.Start(image.packed);
        ASSERT_TRUE(run.SlowFile().Held()) << c.name;
        // The ring lets the fast drive run at most its length ahead of the
        // held one, short of the image's end.
        ASSERT_TRUE(WaitFor([&] { return run.Fast().imageBytes.load() >= 24 * MiB; }, 300)) << c.name;
        EXPECT_FALSE(run.Fast().workerFinished.load()) << c.name;
        EXPECT_TRUE(OpenFilesIn(cache.Folder()).empty()) << c.name;
        run.SlowFile().Release();
        run.Join();
        for (DriveRecord* drive : {&run.Fast(), &run.Slow()})
            EXPECT_EQ(drive->status.load(), DriveStatus::Done) << c.name << " " << drive->statusText;
        ExpectImageOn(run.FastPath(), image, false, c.name);
        ExpectImageOn(run.SlowPath(), image, false, c.name);
        EXPECT_EQ(log.Count("MATCHED]"), 2) << c.name;
        EXPECT_EQ(log.Count(NoRoomLine), 1) << c.name;
        // The blocks the ring gave up are nowhere to be read again: each
        // drive is verified by its digests, said once for each.
        EXPECT_EQ(log.Count("The decoded image is no longer kept whole: Drive"), 2) << c.name;
    }
}

// The bytes any writer may still take on the file system of `path`.
uint64_t FreeBytes(const std::string& path) {
    struct statvfs space {};
    return statvfs(path.c_str(), &space) == 0 ? static_cast<uint64_t>(space.f_bavail) * space.f_frsize : 0;
}

// A .gz (its decoded size unknown) of blocks that all hold data, but pack
// small; whose spill file would outgrow what the cache folder's file system
// may give: an ext4 that keeps half its blocks for root, its free floor set
// 8 MiB below what is free. The spill file takes those 8 MiB, never the
// floor nor root's blocks, and stops, said once; the fast drive cannot end
// while the slow one is held, and once that is let go both are written
// whole from the spill file and the ring, and verified.
TEST(CompressedPace, TheSpillFileLeavesItsFileSystemsFreeFloor) {
    REQUIRE_FUSE();
    if (!HaveTool("gzip") || !HaveTool("mkfs.ext4")) GTEST_SKIP() << "needs gzip and mkfs.ext4";
    TempDir dir;
    PaceImage image;
    image.raw = dir / "board.img";
    const std::vector<unsigned char> piece = PatternBytes(16 << 10, 47);
    image.bytes.resize(ImageBytes);
    for (uint64_t at = 0; at < ImageBytes; at += piece.size())
        std::copy(piece.begin(), piece.end(), image.bytes.begin() + static_cast<long>(at));
    for (uint64_t block = 0; block < ImageBytes / MiB; ++block)
        std::memcpy(image.bytes.data() + block * MiB, &block, sizeof block);
    WriteFileBytes(image.raw, image.bytes);
    RunOrFail({"gzip", "-1", "-k", "-f", image.raw});
    image.packed = image.raw + ".gz";

    LoopDevice cacheDisk(96 * MiB);
    ASSERT_TRUE(cacheDisk.Ok());
    cacheDisk.Partition("start=2048, type=83\n");
    RunOrFail({"mkfs.ext4", "-q", "-F", "-m", "50", cacheDisk.PartitionPath(1)});
    const std::string home = cacheDisk.MountPartition(1, dir / "cache");
    const uint64_t floor = FreeBytes(home) / MiB - 8;
    Setting floorSetting("TARNWICK_SPILL_FLOOR", std::to_string(floor));
    CacheHome cache(home);
    LogCapture log;
    PaceRun run({"--hold-from", std::to_string(4 * MiB)});
    ASSERT_TRUE(run.Ready());
    ReleaseAtExit release({&run.SlowFile()});
    run.Start(image.packed);
    ASSERT_TRUE(run.SlowFile().Held());
    ASSERT_TRUE(WaitFor([&] { return log.Contains(NoRoomLine) || run.Fast().workerFinished.load(); }, 300));
    EXPECT_FALSE(run.Fast().workerFinished.load()) << "the slowest drive sets the pace";
    EXPECT_GE(FreeBytes(home), floor * MiB) << "the free floor stays";
    const std::vector<std::string> spill = OpenFilesIn(cache.Folder());
    ASSERT_EQ(spill.size(), 1u);
    struct stat info {};
    ASSERT_EQ(stat(spill[0].c_str(), &info), 0);
    EXPECT_GE(static_cast<uint64_t>(info.st_blocks) * 512, 4 * MiB) << "blocks were spilled";

    run.SlowFile().Release();
    run.Join();
    for (DriveRecord* drive : {&run.Fast(), &run.Slow()})
        EXPECT_EQ(drive->status.load(), DriveStatus::Done) << drive->statusText;
    ExpectImageOn(run.FastPath(), image, false, "fast");
    ExpectImageOn(run.SlowPath(), image, false, "slow");
    EXPECT_EQ(log.Count("MATCHED]"), 2);
    EXPECT_FALSE(log.Contains("NOT MATCHED"));
    EXPECT_EQ(log.Count(NoRoomLine), 1);
}

}  // namespace
}  // namespace tarnwick::test
