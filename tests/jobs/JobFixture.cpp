/*
 * Runs the zero and write jobs from the test's own thread, moving runState on by hand: Idle, the
 * set-up call, Running, the join of the workers, Idle again. Drives::Add supplies the drives, each
 * a loop device behind a record that DescribeDrive fills in, while LogCapture collects the log
 * lines through the log pane. runState, currentAction and debugMode are shared by the whole
 * process, so run one job at a time.
 */
#include "tests/jobs/JobFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/ProcessState.h"
#include "jobs/write/WriteJob.h"
#include "jobs/zero/ZeroJob.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"
#include "platform/linux/SysRoot.h"

namespace tarnwick::test {

// The callback keeps `this`, so the capture must outlive its time as the log pane; it appends
// under the same mutex the readers take.
LogCapture::LogCapture() : savedDebugMode_(debugMode) {
    debugMode = 1;
    SetLogPane([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    });
}

LogCapture::~LogCapture() {
    // Unhook the pane first: mutex_ and lines_ are destroyed after this body, and a callback still
    // set would use them.
    SetLogPane({});
    debugMode = savedDebugMode_;
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

int LogCapture::IndexOf(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

bool LogCapture::Contains(const std::string& text) const { return IndexOf(text) >= 0; }

// Counts lines, not occurrences: a line that holds `text` twice adds one.
int LogCapture::Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const auto& line : lines_)
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

void DescribeDrive(DriveRecord& drive, const std::string& device, uint64_t size, uint32_t sectorSize,
                   PartitionStyle style, uint32_t diskNumber) {
    drive.devicePath = device;
    // "/dev/loop3" gives "loop3"; without a slash, rfind returns npos, npos + 1 wraps to 0 and the
    // whole name is kept.
    drive.displayName = device.substr(device.rfind('/') + 1);
    // The identity discovery records: the node's device number and the
    // kernel's sequence number of the disk.
    struct stat info {};
    // Only a block node's st_rdev names a disk; for anything else, or when stat fails, both
    // identity fields keep their old values.
    if (stat(platform::SysPath(device).c_str(), &info) == 0 && S_ISBLK(info.st_mode)) {
        drive.diskDevice = info.st_rdev;
        drive.diskSequence = platform::DiskSequenceOf(info.st_rdev);
    }
    drive.diskSize = size;
    drive.diskNumber = diskNumber;
    drive.bytesPerSector = sectorSize;
    drive.partitionStyle = style;
    drive.partitions.resize(1);
    drive.selected = true;
}

void RunZeroJob(DriveTable& table, bool bootOnly) {
    runState = RunState::Idle;
    JobOptions options;
    options.bootOnly = bootOnly;
    StartZeroJob(table, options, [](const std::string& text) { ADD_FAILURE() << "message box: " << text; });
    if (runState == RunState::StartFailed) {
        runState = RunState::Idle;
        return;
    }
    runState = RunState::Running;
    for (DriveRecord& drive : table.records) {
        // A slot without a started worker is passed over. For the others the flag is awaited
        // before the join, so a worker that ends without setting workerFinished would keep the
        // test here.
        if (!drive.workerThread.joinable()) continue;
        while (!drive.workerFinished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        drive.workerThread.join();
    }
    runState = RunState::Idle;
}

RunState RunWriteJob(DriveTable& table, const JobOptions& options, const std::function<bool(const std::string&)>& ask) {
    runState = RunState::Idle;
    currentAction = ActionType::Write;
    StartWriteJob(table, options, ask ? ask : [](const std::string&) { return false; },
                  [](const std::string& text) { ADD_FAILURE() << "message box: " << text; });
    // Taken before Running is stored below, which would overwrite the outcome of the set-up.
    const RunState afterSetUp = runState.load();
    if (afterSetUp == RunState::StartFailed) {
        runState = RunState::Idle;
        return afterSetUp;
    }
    runState = RunState::Running;
    for (DriveRecord& drive : table.records)
        if (drive.workerThread.joinable()) drive.workerThread.join();
    runState = RunState::Idle;
    currentAction = ActionType::Zero;
    return afterSetUp;
}

std::vector<unsigned char> Slice(const std::vector<unsigned char>& bytes, size_t from, size_t length) {
    // Clamping `from` first keeps both iterators in range: of 10 bytes, from 8 with length 5 gives
    // the last 2, and from 12 gives none.
    from = std::min(from, bytes.size());
    return {bytes.begin() + static_cast<long>(from),
            bytes.begin() + static_cast<long>(std::min(bytes.size(), from + length))};
}

void Drives::Add(uint64_t size, bool selected) {
    loops.push_back(std::make_unique<LoopDevice>(size));
    ASSERT_TRUE(loops.back()->Ok());
    loops.back()->Fill(0xEE);
    // Slots follow the order of the Add calls: the first drive takes record 0 and disk number 1.
    DriveRecord& drive = table->records[loops.size() - 1];
    DescribeDrive(drive, loops.back()->Path(), size, 512, PartitionStyle::Mbr, static_cast<uint32_t>(loops.size()));
    // Must follow DescribeDrive, which marks every drive as selected.
    drive.selected = selected;
}

std::vector<unsigned char> PatternBytes(size_t size, uint32_t seed) {
    std::vector<unsigned char> bytes(size);
    // The multiplier is odd, so different offsets below 4 GiB give different 32-bit words, and the
    // XOR with `seed` keeps them different.
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t word = static_cast<uint32_t>(i) * 2654435761u ^ seed;
        std::memcpy(&bytes[i], &word, 4);
    }
    // The bytes after the last whole word: for size 65539 and seed 9, offsets 65536 to 65538 get
    // 9, 8 and 11.
    for (size_t i = size / 4 * 4; i < size; ++i) bytes[i] = static_cast<unsigned char>(i ^ seed);
    return bytes;
}

void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    // A short write fails the test too; an empty vector passes and leaves an empty file.
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

std::unique_ptr<DriveTable> NewTable() { return std::make_unique<DriveTable>(); }

long long FirstOtherThan(const std::vector<unsigned char>& data, unsigned char value, size_t from, size_t to) {
    to = std::min(to, data.size());
    for (size_t i = from; i < to; ++i)
        if (data[i] != value) return static_cast<long long>(i);
    return -1;
}

void WriteBytes(const std::string& device, uint64_t offset, const std::vector<unsigned char>& data) {
    int fd = open(device.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << device;
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(data.size()));
    // Without this the data could still sit in the page cache when a direct read follows.
    fsync(fd);
    close(fd);
}

}  // namespace tarnwick::test
