// A FUSE file (the FaultyFile server) that fails, stalls, holds or vanishes
// where a test tells it to, for loop devices that fail as real drives do,
// image files whose reads fail, and drives whose run goes on exactly until
// the test lets it end (--hold-from, --hold-read-at: Held, then Release).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Commands.h"
#include "tests/support/LoopDevice.h"

extern char** environ;

namespace tarnwick::test {

inline bool WaitFor(const std::function<bool()>& condition, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The FUSE server as a child process, serving <dir>/mnt/disk.
class FaultyFile {
public:
    // `content`, when given, is what the file holds at the start.
    FaultyFile(uint64_t size, const std::vector<std::string>& faults,
               const std::vector<unsigned char>* content = nullptr)
        : size_(size) {
        mkdir((dir_ / "mnt").c_str(), 0700);
        if (content) {
            int fd = open((dir_ / "backing").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                if (write(fd, content->data(), content->size()) != static_cast<ssize_t>(content->size())) close(fd), fd = -1;
                if (fd >= 0) close(fd);
            }
        }
        std::vector<std::string> argv{TARNWICK_FAULTY_FILE, dir_ / "mnt", "--backing", dir_ / "backing",
                                      "--size", std::to_string(size)};
        argv.insert(argv.end(), faults.begin(), faults.end());
        argv.insert(argv.end(), {"--stall-marker", Marker(), "--release", dir_ / "released"});
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~FaultyFile() {
        Release();  // a held request ends, so that the server can stop
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        Run({"umount", "-l", dir_ / "mnt"});
    }
    // Whether the file is served.
    bool Ready() {
        return pid_ > 0 && WaitFor([&] {
                   struct stat info {};
                   return stat(Path().c_str(), &info) == 0 && static_cast<uint64_t>(info.st_size) == size_;
               }, 10);
    }
    std::string Path() const { return dir_ / "mnt/disk"; }
    std::string Marker() const { return dir_ / "stalled"; }
    // Whether a request is held (or stalled) now, or was; waits up to
    // `seconds` for one.
    bool Held(double seconds = 60) const {
        return WaitFor([&] { return access(Marker().c_str(), F_OK) == 0; }, seconds);
    }
    // Lets every held request go on, and every later one pass.
    void Release() const {
        const int fd = open((dir_ / "released").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    TempDir dir_;
    uint64_t size_;
    pid_t pid_ = -1;
};

// Lets the holds of the files go when it goes: declared after whatever
// waits for a held drive (a child process that would linger until its held
// write ends), so that a test that stops early never waits for ever.
class ReleaseAtExit {
public:
    explicit ReleaseAtExit(std::vector<const FaultyFile*> files) : files_(std::move(files)) {}
    ~ReleaseAtExit() {
        for (const FaultyFile* file : files_) file->Release();
    }

private:
    std::vector<const FaultyFile*> files_;
};

#define REQUIRE_FUSE()                                                                         \
    do {                                                                                       \
        TARNWICK_REQUIRE_LOOP();                                                               \
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";          \
        if (std::string(TARNWICK_FAULTY_FILE).empty()) GTEST_SKIP() << "built without libfuse3"; \
    } while (0)

}  // namespace tarnwick::test
