// What the station's tests share: sticks (loop devices attached while the
// station runs), the station as a child process read as it writes, and the
// record as python3's csv module reads it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/jobs/FaultyFileServer.h"
#include "tests/support/Commands.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick {
namespace {

using test::FaultyFile;
using test::RunOrFail;
using test::TempDir;

constexpr uint64_t MiB = 1 << 20;

// Loop numbers nobody uses now, from the top of the range that `losetup
// --find` reaches last.
std::vector<std::string> FreeLoopPaths(int count) {
    std::vector<std::string> paths;
    for (int n = 250; n >= 150 && static_cast<int>(paths.size()) < count; --n)
        if (access(("/sys/block/loop" + std::to_string(n) + "/loop/backing_file").c_str(), F_OK) != 0)
            paths.push_back("/dev/loop" + std::to_string(n));
    return paths;
}

[[maybe_unused]] std::string Joined(const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& path : paths) list += (list.empty() ? "" : ":") + path;
    return list;
}

[[maybe_unused]] void WriteText(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    std::fclose(file);
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
}

std::vector<unsigned char> Pattern(size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + i / MiB + seed) % 251);
    return bytes;
}

// A stick: a file of `size` bytes of 0xAA, plugged in (attached to its loop
// number) when the test says so, pulled at the end.
class Stick {
public:
    // `fill`: 0xAA throughout, else sparse.
    Stick(const std::string& device, uint64_t size, const std::string& file, bool fill = true)
        : device_(device), file_(file) {
        if (fill) {
            WriteBytes(file_, std::vector<unsigned char>(size, 0xAA));
            return;
        }
        const int fd = open(file_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) ADD_FAILURE() << "cannot make " << file_;
        if (fd >= 0) close(fd);
    }
    // A stick over an existing file (a FUSE file).
    Stick(const std::string& device, const std::string& file) : device_(device), file_(file) {}
    ~Stick() { Pull(); }
    void Plug() {
        RunOrFail({"losetup", "--direct-io=on", device_, file_});
        plugged_ = true;
    }
    // Detached, and only once the kernel has let the number go (a detach
    // while another opener, a udev probe say, holds the device is put off
    // until it closes): the next test may choose the number again.
    void Pull() {
        if (!plugged_) return;
        test::Run({"losetup", "-d", device_});
        plugged_ = false;
        const std::string bound = "/sys/block/" + device_.substr(device_.rfind('/') + 1) + "/loop/backing_file";
        test::WaitFor([&] { return access(bound.c_str(), F_OK) != 0; }, 30);
        if (test::HaveTool("udevadm")) test::Run({"udevadm", "settle", "--timeout=10"});
    }
    std::vector<unsigned char> Read(size_t length) const { return test::ReadAllDirect(file_, length); }
    const std::string& Device() const { return device_; }
    const std::string& File() const { return file_; }

private:
    std::string device_;
    std::string file_;
    bool plugged_ = false;
};

// Runs `last` when it goes, whatever way the test ends (a browser's thread
// joined, say).
struct AtExit {
    std::function<void()> last;
    ~AtExit() { last(); }
};

// tarnwick-cli station with its output on pipes (no input), or on a
// pseudo-terminal, read as it comes.
class StationRun {
public:
    // `environment`: NAME=VALUE pairs set in the station's environment;
    // `verb`: another action run the same way (the line's server).
    StationRun(const std::vector<std::string>& arguments, const std::string& drives, bool terminal = false,
               const std::vector<std::string>& environment = {}, const char* verb = "station") {
        int out[2] = {-1, -1};
        if (terminal) {
            winsize size{};
            size.ws_row = 40;
            size.ws_col = 200;
            pid_ = forkpty(&out[0], nullptr, nullptr, &size);
            terminal_ = out[0];
        } else {
            if (pipe(out) != 0) return;
            pid_ = fork();
        }
        if (pid_ == 0) {
            if (!terminal) {
                int in = open("/dev/null", O_RDONLY);
                dup2(in, 0);
                dup2(out[1], 1);
                dup2(out[1], 2);
                close(out[0]);
                close(out[1]);
            }
            setenv("TARNWICK_TEST_DRIVES", drives.c_str(), 1);
            for (const std::string& pair : environment)
                setenv(pair.substr(0, pair.find('=')).c_str(), pair.substr(pair.find('=') + 1).c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(TARNWICK_CLI), const_cast<char*>(verb)};
            for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(TARNWICK_CLI, argv.data());
            _exit(127);
        }
        if (!terminal) close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.append(buffer, static_cast<size_t>(n));
                changed_.notify_all();
            }
            close(fd);
        });
    }
    ~StationRun() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (reader_.joinable()) reader_.join();
    }
    // Waits until `text` has been seen `times` times.
    bool WaitFor(const std::string& text, int times = 1, int seconds = 60) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return Count(text) >= times; });
    }
    void Signal(int signal) { kill(pid_, signal); }
    pid_t Pid() const { return pid_; }
    void Send(const std::string& text) { ASSERT_EQ(write(terminal_, text.data(), text.size()), ssize_t(text.size())); }
    // Whether the station has ended within `seconds`; its exit status is
    // kept for Wait().
    bool EndsWithin(double seconds) {
        if (pid_ <= 0 || status_ >= 0) return status_ >= 0;
        int status = 0;
        if (!test::WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds)) return false;
        Ended(status);
        return true;
    }
    // The station's exit status; a station still running after far longer
    // than any machine needs is killed, so a fault fails the test instead of
    // hanging it.
    int Wait() {
        if (pid_ <= 0 || EndsWithin(600)) return status_;
        int status = 0;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        Ended(status);
        return status_;
    }
    std::string Seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    void Ended(int status) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (reader_.joinable()) reader_.join();
    }
    int Count(const std::string& text) const {
        int n = 0;
        for (size_t at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + 1)) ++n;
        return n;
    }
    pid_t pid_ = -1;
    int status_ = -1;
    int terminal_ = -1;  // closed by the reader
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string seen_;
};

// The record as python3's csv module reads it: the header's count, then
// per line "result|serial|status|digests", digests being "image" when the
// MD5 and SHA-1 are those hashlib gives for the image file, "none" when
// both are empty, else the two texts.
[[maybe_unused]] std::string RecordSeenByPython(const std::string& record, const std::string& image) {
    const char* script = R"(
import csv, hashlib, sys
data = open(sys.argv[2], 'rb').read()
md5, sha1 = hashlib.md5(data).hexdigest().upper(), hashlib.sha1(data).hexdigest().upper()
rows = list(csv.reader(open(sys.argv[1], newline='')))
header = ['time','serial','vendor','model','size','image','image size','result','status','MB/sec','MD5','SHA-1',
          'port','slot','image SHA-256','read MB/sec','USB Mbit/s','capacity','slow']
print('headers', sum(1 for r in rows if r in (header, header[:15], header[:12])))
for r in rows[1:]:
    if len(r) != len(rows[0]): print('bad', r); continue
    d = 'image' if (r[10], r[11]) == (md5, sha1) else 'none' if r[10] == r[11] == '' else r[10] + '/' + r[11]
    print('|'.join([r[7], r[1], r[8], d]))
)";
    test::CommandResult result = test::Run({"python3", "-c", script, record, image});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

class StationTest : public ::testing::Test {
protected:
    // Station tests attach loop devices at numbers they choose in advance;
    // run side by side (ctest -j) they would choose the same ones, so one
    // at a time across processes holds the numbers.
    void SetUp() override {
        if (!test::HaveTool("python3")) GTEST_SKIP() << "needs python3";
        // In /dev/shm, which a fresh system's test run in a chroot shares
        // with its host (the loop numbers are the kernel's, for both).
        numbersLock_ = open("/dev/shm/tarnwick-station-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (numbersLock_ < 0) numbersLock_ = open("/run/lock/tarnwick-station-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (numbersLock_ < 0) numbersLock_ = open("/tmp/tarnwick-station-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (numbersLock_ >= 0) flock(numbersLock_, LOCK_EX);
    }
    void TearDown() override {
        if (numbersLock_ >= 0) close(numbersLock_);
    }
    std::string Image(size_t size) {
        image = Pattern(size, 3);
        WriteBytes(folder / "image.bin", image);
        return folder / "image.bin";
    }
    bool Holds(const Stick& stick) {
        const auto bytes = stick.Read(image.size());
        return bytes == image;
    }
    static bool Untouched(const Stick& stick, size_t size) {
        const auto bytes = stick.Read(size);
        return bytes == std::vector<unsigned char>(size, 0xAA);
    }
    TempDir folder;
    std::vector<unsigned char> image;

private:
    int numbersLock_ = -1;
};

}  // namespace
}  // namespace tarnwick
