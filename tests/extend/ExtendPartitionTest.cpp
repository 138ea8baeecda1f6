// ExtendPartition on real loop drives: an image of one partition, made with
// sfdisk and mkntfs on a small loop device, is copied byte for byte onto a
// larger one, as a write leaves it, and the extension grows it there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/ProcessState.h"
#include "drives/DriveTable.h"
#include "jobs/write/PartitionExtension.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t ImageSize = 32 * MiB;
constexpr uint64_t DriveSize = 96 * MiB;
constexpr uint64_t Sector = 512;

// Every log line of a test, level 2 included.
class LogLines {
public:
    LogLines() : savedDebugMode_(debugMode) {
        debugMode = 1;
        SetLogPane([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogLines() {
        SetLogPane({});
        debugMode = savedDebugMode_;
    }
    bool Contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::string All() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int savedDebugMode_;
};

// The record of `device` as discovery fills it for an unmounted drive.
void Describe(DriveRecord& drive, const LoopDevice& device, uint64_t size, PartitionStyle style) {
    drive.devicePath = device.Path();
    drive.displayName = device.Name();
    struct stat info {};
    ASSERT_EQ(stat(device.Path().c_str(), &info), 0);
    drive.diskDevice = info.st_rdev;
    drive.diskSequence = platform::DiskSequenceOf(info.st_rdev);
    drive.diskSize = size;
    drive.bytesPerSector = Sector;
    drive.partitionStyle = style;
    drive.partitions.resize(1);
    drive.selected = true;
}

// What a file-system maker puts on a partition of the image.
enum class Volume { Ntfs, Ext4, None };

void Format(const std::string& node, Volume volume) {
    switch (volume) {
        case Volume::Ntfs: RunOrFail({"mkntfs", "-Q", "-F", "-q", "-L", "Tarnwick", node}); break;
        case Volume::Ext4: RunOrFail({"mkfs.ext4", "-q", "-F", node}); break;
        case Volume::None: break;
    }
}

// Copies the whole of `image` onto the start of `drive`, past both caches.
void CopyImage(const LoopDevice& image, const LoopDevice& drive) {
    RunOrFail({"dd", "if=" + image.Path(), "of=" + drive.Path(), "bs=1M", "iflag=direct", "oflag=direct",
               "conv=fsync,notrunc", "status=none"});
}

// Start and length in sectors of table entry `number`, as partx reads the
// table on the disk.
bool TableEntry(const std::string& disk, int number, uint64_t& start, uint64_t& sectors) {
    CommandResult result = Run({"partx", "--show", "-g", "-o", "START,SECTORS", "--nr", std::to_string(number), disk});
    return result.exitCode == 0 && sscanf(result.output.c_str(), "%lu %lu", &start, &sectors) == 2;
}

// The kernel's length in sectors of partition `node` (sysfs), 0 when it has none.
uint64_t KernelSectors(const std::string& disk, const std::string& node) {
    std::string text = ReadTextFile("/sys/block/" + disk + "/" + node + "/size");
    return text.empty() ? 0 : std::stoull(text);
}

uint64_t NumberAfter(const std::string& text, const std::string& label) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(label + R"(\s*:\s*(\d+) bytes)"))) return 0;
    return std::stoull(match[1]);
}

std::string SkipReason(bool gpt) {
    std::string reason = LoopDevicesUnavailable();
    if (!reason.empty()) return "needs root and loop devices: " + reason;
    for (const char* tool : {"sfdisk", "partx", "mkntfs", "ntfsresize", "mkfs.ext4", "dd"})
        if (!HaveTool(tool)) return std::string("needs ") + tool;
    if (gpt && !HaveTool("sgdisk")) return "needs sgdisk (gdisk)";
    return {};
}

struct Layout {
    const char* name;
    PartitionStyle style;
    const char* script;  // sfdisk script of the image: one partition
    uint64_t reserveAtEnd;  // sectors behind the last usable one on the drive
};

class ExtendNtfs : public ::testing::TestWithParam<Layout> {};

// The image's NTFS partition ends where the drive's space ends and the file
// system fills it; the old partitions of the drive are gone from the kernel.
TEST_P(ExtendNtfs, GrowsPartitionAndVolumeToTheEndOfTheDrive) {
    const Layout& layout = GetParam();
    const std::string skip = SkipReason(layout.style == PartitionStyle::Gpt);
    if (!skip.empty()) GTEST_SKIP() << skip;

    LoopDevice image(ImageSize);
    ASSERT_TRUE(image.Ok());
    image.Partition(layout.script);
    Format(image.PartitionPath(1), Volume::Ntfs);
    uint64_t imageStart = 0, imageSectors = 0;
    ASSERT_TRUE(TableEntry(image.Path(), 1, imageStart, imageSectors));

    // The drive had three partitions of its own before the write.
    LoopDevice target(DriveSize);
    ASSERT_TRUE(target.Ok());
    target.Partition("label: dos\nsize=8MiB\nsize=8MiB\nsize=8MiB\n");
    CopyImage(image, target);

    LogLines log;
    DriveRecord drive;
    Describe(drive, target, DriveSize, layout.style);
    drive.status = DriveStatus::Extending;
    ASSERT_EQ(ExtendPartition(drive), 1) << drive.statusText << "\n" << log.All();
    EXPECT_EQ(drive.status.load(), DriveStatus::Extending);
    EXPECT_EQ(drive.driveHandle, -1);

    const uint64_t driveSectors = DriveSize / Sector;
    uint64_t start = 0, sectors = 0;
    ASSERT_TRUE(TableEntry(target.Path(), 1, start, sectors));
    EXPECT_EQ(start, imageStart);
    EXPECT_EQ(start + sectors, driveSectors - layout.reserveAtEnd);
    EXPECT_TRUE(log.Contains("BytesToGrow " + std::to_string((sectors - imageSectors) * Sector) + " = [DiskSize " +
                             std::to_string((driveSectors - layout.reserveAtEnd) * Sector)))
        << log.All();

    // The kernel sees the grown partition, and no other.
    EXPECT_EQ(KernelSectors(target.Name(), target.Name() + "p1"), sectors);
    EXPECT_EQ(KernelSectors(target.Name(), target.Name() + "p2"), 0u);
    EXPECT_EQ(KernelSectors(target.Name(), target.Name() + "p3"), 0u);

    const std::string info = RunOrFail({"ntfsresize", "--info", "--force", "--no-progress-bar", target.PartitionPath(1)});
    const uint64_t deviceBytes = NumberAfter(info, "Current device size");
    const uint64_t volumeBytes = NumberAfter(info, "Current volume size");
    EXPECT_EQ(deviceBytes, sectors * Sector) << info;
    // Filled but for its backup boot sector, in whole clusters.
    EXPECT_LE(volumeBytes, deviceBytes - Sector) << info;
    EXPECT_GT(volumeBytes + 4096 + Sector, deviceBytes) << info;
    EXPECT_TRUE(log.Contains("Volume " + target.PartitionPath(1) + " on Drive " + target.Name() + " (Disk 0) extended."))
        << log.All();

    if (layout.style == PartitionStyle::Gpt) {
        const CommandResult verify = test::Run({"sgdisk", "-v", target.Path()});
        EXPECT_EQ(verify.exitCode, 0) << verify.output;
        EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExtendNtfs,
                         ::testing::Values(Layout{"Mbr", PartitionStyle::Mbr, "label: dos\nstart=2048, type=7\n", 0},
                                           // Backup entries (32 sectors) and header (1) stay behind it.
                                           Layout{"Gpt", PartitionStyle::Gpt,
                                                  "label: gpt\nstart=2048, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n", 33}),
                         [](const auto& info) { return std::string(info.param.name); });

// A drive of the image's own size: nothing to grow, the file system is still
// asked to fill its partition, which it already does.
TEST(ExtendPartition, PartitionAlreadyAtTheEndIsLeftAsItIs) {
    const std::string skip = SkipReason(false);
    if (!skip.empty()) GTEST_SKIP() << skip;
    LoopDevice image(ImageSize);
    ASSERT_TRUE(image.Ok());
    image.Partition("label: dos\nstart=2048, type=7\n");
    Format(image.PartitionPath(1), Volume::Ntfs);
    LoopDevice target(ImageSize);
    ASSERT_TRUE(target.Ok());
    CopyImage(image, target);

    LogLines log;
    DriveRecord drive;
    Describe(drive, target, ImageSize, PartitionStyle::Mbr);
    drive.status = DriveStatus::Extending;
    ASSERT_EQ(ExtendPartition(drive), 1) << drive.statusText << "\n" << log.All();
    EXPECT_TRUE(log.Contains("BytesToGrow 0 = "));
    EXPECT_TRUE(log.Contains("GrowPartition() - Partition (0) on Drive " + target.Name() +
                             " (Disk 0) is already set to max size."));
    EXPECT_TRUE(log.Contains("Nothing to do")) << log.All();  // ntfsresize was asked all the same
    uint64_t start = 0, sectors = 0;
    ASSERT_TRUE(TableEntry(target.Path(), 1, start, sectors));
    EXPECT_EQ(start + sectors, ImageSize / Sector);
}

// A partition of the drive still in use keeps the kernel from letting go
// of the old partitions: two attempts, then the job fails before touching
// the table.
TEST(ExtendPartition, PartitionInUseFailsTheEject) {
    const std::string skip = SkipReason(false);
    if (!skip.empty()) GTEST_SKIP() << skip;
    LoopDevice image(ImageSize);
    ASSERT_TRUE(image.Ok());
    image.Partition("label: dos\nstart=2048, type=7\n");
    Format(image.PartitionPath(1), Volume::Ntfs);
    LoopDevice target(DriveSize);
    ASSERT_TRUE(target.Ok());
    target.Partition("label: dos\nsize=8MiB\nsize=8MiB\n");
    CopyImage(image, target);
    const int busy = open(target.PartitionPath(2).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);

    LogLines log;
    DriveRecord drive;
    Describe(drive, target, DriveSize, PartitionStyle::Mbr);
    drive.status = DriveStatus::Extending;
    EXPECT_EQ(ExtendPartition(drive), 0);
    close(busy);
    EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
    EXPECT_EQ(drive.statusText, "Extend Partition: Failed to eject media.");
    EXPECT_EQ(drive.driveHandle, -1);
    const std::string name = target.Name() + " (Disk 0)";
    EXPECT_TRUE(log.Contains("Warning: Failed to eject media " + name + " on first attempt.")) << log.All();
    EXPECT_TRUE(log.Contains("Retrying Ejecting Media... Drive " + name));
    EXPECT_TRUE(log.Contains("Warning: Failed to eject media " + name + " again. Aborting."));
    EXPECT_TRUE(log.Contains("ERROR: " + target.Path() + " Failed with error code 16: "));  // EBUSY
    EXPECT_FALSE(log.Contains("Reloading Media"));
}

struct NotNtfsCase {
    const char* name;
    const char* script;
    std::vector<Volume> volumes;  // one per partition of the script
    const char* fileSystem;       // as the log line names it
};

class ExtendNotNtfs : public ::testing::TestWithParam<NotNtfsCase> {};

// The partition that starts last decides; it is left as the image had it.
TEST_P(ExtendNotNtfs, FailsAndLeavesTheTableAlone) {
    const NotNtfsCase& c = GetParam();
    const std::string skip = SkipReason(false);
    if (!skip.empty()) GTEST_SKIP() << skip;
    LoopDevice image(ImageSize);
    ASSERT_TRUE(image.Ok());
    image.Partition(c.script);
    for (size_t i = 0; i < c.volumes.size(); ++i) Format(image.PartitionPath(static_cast<int>(i + 1)), c.volumes[i]);
    const int last = static_cast<int>(c.volumes.size());
    uint64_t imageStart = 0, imageSectors = 0;
    ASSERT_TRUE(TableEntry(image.Path(), last, imageStart, imageSectors));
    LoopDevice target(DriveSize);
    ASSERT_TRUE(target.Ok());
    CopyImage(image, target);

    LogLines log;
    DriveRecord drive;
    Describe(drive, target, DriveSize, PartitionStyle::Mbr);
    drive.status = DriveStatus::Extending;
    EXPECT_EQ(ExtendPartition(drive), 0);
    EXPECT_EQ(drive.status.load(), DriveStatus::Failed);
    EXPECT_EQ(drive.statusText, "Extend Partition: Not of NTFS file system.");
    EXPECT_EQ(drive.driveHandle, -1);
    EXPECT_TRUE(log.Contains("Drive " + target.Name() + " (Disk 0) is of " + c.fileSystem +
                             " file system. Only NTFS file systems are currently supported."))
        << log.All();
    uint64_t start = 0, sectors = 0;
    ASSERT_TRUE(TableEntry(target.Path(), last, start, sectors));
    EXPECT_EQ(start, imageStart);
    EXPECT_EQ(sectors, imageSectors);
}

INSTANTIATE_TEST_SUITE_P(
    Images, ExtendNotNtfs,
    ::testing::Values(NotNtfsCase{"Ext4", "label: dos\nstart=2048, type=83\n", {Volume::Ext4}, "ext4"},
                      NotNtfsCase{"NoFileSystem", "label: dos\nstart=2048, type=7\n", {Volume::None}, "Unknown"},
                      NotNtfsCase{"NtfsThenExt4", "label: dos\nstart=2048, size=12MiB, type=7\nsize=12MiB, type=83\n",
                                  {Volume::Ntfs, Volume::Ext4}, "ext4"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::test
