// tarnwick-cli station, started as a child process, with loop drives attached
// while it runs: the loop numbers are named in TARNWICK_TEST_DRIVES before
// they are attached, as sticks not yet plugged in. The drives are read back
// past the page cache; the record is read with python3's csv module and its
// digests checked with hashlib.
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
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/jobs/FaultyFileServer.h"
#include "tests/remote/ImageServer.h"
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

std::string Joined(const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& path : paths) list += (list.empty() ? "" : ":") + path;
    return list;
}

void WriteText(const std::string& path, const std::string& text) {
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
    void Pull() {
        if (plugged_) test::Run({"losetup", "-d", device_});
        plugged_ = false;
    }
    std::vector<unsigned char> Read(size_t length) const { return test::ReadAllDirect(file_, length); }
    const std::string& Device() const { return device_; }
    const std::string& File() const { return file_; }

private:
    std::string device_;
    std::string file_;
    bool plugged_ = false;
};

// tarnwick-cli station with its output on pipes (no input), or on a
// pseudo-terminal, read as it comes.
class StationRun {
public:
    StationRun(const std::vector<std::string>& arguments, const std::string& drives, bool terminal = false) {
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
            std::vector<char*> argv{const_cast<char*>(TARNWICK_CLI), const_cast<char*>("station")};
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
    void Send(const std::string& text) { ASSERT_EQ(write(terminal_, text.data(), text.size()), ssize_t(text.size())); }
    int Wait() {
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (reader_.joinable()) reader_.join();
        return status_;
    }
    std::string Seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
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
std::string RecordSeenByPython(const std::string& record, const std::string& image) {
    const char* script = R"(
import csv, hashlib, sys
data = open(sys.argv[2], 'rb').read()
md5, sha1 = hashlib.md5(data).hexdigest().upper(), hashlib.sha1(data).hexdigest().upper()
rows = list(csv.reader(open(sys.argv[1], newline='')))
header = ['time','serial','vendor','model','size','image','image size','result','status','MB/sec','MD5','SHA-1']
print('headers', sum(1 for r in rows if r == header))
for r in rows[1:]:
    if len(r) != 12: print('bad', r); continue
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
        numbersLock_ = open("/run/lock/tarnwick-station-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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

// Two sticks plugged in before the station starts are left alone; three
// plugged in one after another are written, verified and recorded, and the
// third Done ends the station with 0.
TEST_F(StationTest, WritesEachArrivalUntilTheCopiesAreDone) {
    TARNWICK_REQUIRE_LOOP();
    const auto paths = FreeLoopPaths(5);
    ASSERT_EQ(paths.size(), 5u);
    const std::string imagePath = Image(5 * MiB + 4096 + 512);
    std::vector<std::unique_ptr<Stick>> sticks;
    for (size_t i = 0; i < paths.size(); ++i)
        sticks.push_back(std::make_unique<Stick>(paths[i], 16 * MiB, folder / ("stick" + std::to_string(i))));
    sticks[0]->Plug();
    sticks[1]->Plug();

    StationRun run({"--yes", "--copies", "3", "--report", folder / "record.csv", imagePath}, Joined(paths));
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    EXPECT_TRUE(run.WaitFor("Left alone", 2)) << run.Seen();
    for (size_t i = 2; i < 5; ++i) {
        sticks[i]->Plug();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(run.Wait(), 0) << run.Seen();
    const std::string seen = run.Seen();
    EXPECT_NE(seen.find("Station done: 3 of 3 copies done, 0 failed, 0 running"), std::string::npos) << seen;

    for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(Holds(*sticks[i])) << sticks[i]->Device();
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(Untouched(*sticks[i], 16 * MiB)) << sticks[i]->Device();
    // The three may end in any order.
    const std::string got = RecordSeenByPython(folder / "record.csv", imagePath);
    EXPECT_EQ(got.rfind("headers 1\n", 0), 0u) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 4) << got;
    for (size_t i = 2; i < 5; ++i)
        EXPECT_NE(got.find("Done|" + sticks[i]->File() + "||image\n"), std::string::npos) << got;
}

// The station given an address: the first stick's write downloads the
// image (kept in the cache as it passes), the second is written from the
// cache after a conditional request, without downloading again.
TEST_F(StationTest, AnAddressIsDownloadedOnceForEveryStick) {
    TARNWICK_REQUIRE_LOOP();
    const auto paths = FreeLoopPaths(2);
    ASSERT_EQ(paths.size(), 2u);
    TempDir served, cache;
    Image(6 * MiB + 512);
    RunOrFail({"cp", folder / "image.bin", served / "image.bin"});
    RunOrFail({"xz", "-f", served / "image.bin"});
    test::ImageServer server(served.Path());
    ASSERT_TRUE(server.Ok());
    setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
    std::vector<std::unique_ptr<Stick>> sticks;
    for (size_t i = 0; i < paths.size(); ++i)
        sticks.push_back(std::make_unique<Stick>(paths[i], 16 * MiB, folder / ("stick" + std::to_string(i))));

    StationRun run({"--yes", "--copies", "2", server.Url("image.bin.xz")}, Joined(paths));
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    sticks[0]->Plug();
    ASSERT_TRUE(run.WaitFor("1 of 2 copies done")) << run.Seen();
    sticks[1]->Plug();
    EXPECT_EQ(run.Wait(), 0) << run.Seen();
    unsetenv("XDG_CACHE_HOME");
    for (const auto& stick : sticks) EXPECT_TRUE(Holds(*stick)) << stick->Device();
    EXPECT_EQ(server.Requests("image.bin.xz"), (std::vector<std::string>{"-", "- conditional"})) << run.Seen();
    EXPECT_NE(run.Seen().find("written from its copy in the cache"), std::string::npos) << run.Seen();
}

// A stick the image lies on (here a loop stick whose own file is the
// image) is skipped, recorded and left as it is; the station goes on.
TEST_F(StationTest, StickTheImageLiesOnIsSkipped) {
    TARNWICK_REQUIRE_LOOP();
    const auto paths = FreeLoopPaths(2);
    ASSERT_EQ(paths.size(), 2u);
    Stick holding(paths[0], 8 * MiB, folder / "holding.img");
    Stick other(paths[1], 8 * MiB, folder / "other", false);

    StationRun run({"--yes", "--copies", "1", "--report", folder / "record.csv", holding.File()}, Joined(paths));
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    holding.Plug();
    ASSERT_TRUE(run.WaitFor("Skipped, the image lies on it.")) << run.Seen();
    other.Plug();
    EXPECT_EQ(run.Wait(), 0) << run.Seen();
    EXPECT_TRUE(Untouched(holding, 8 * MiB));
    EXPECT_TRUE(Untouched(other, 8 * MiB)) << "written from the image";
    const std::string got = RecordSeenByPython(folder / "record.csv", holding.File());
    EXPECT_NE(got.find("Skipped|" + holding.File() + "|holds the image|none\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Done|" + other.File() + "||image\n"), std::string::npos) << got;
}

// A stick whose serial has a Done line for the image, in the record from
// before or from this station, is skipped and not counted; a new one is.
TEST_F(StationTest, StickAlreadyWrittenIsSkipped) {
    TARNWICK_REQUIRE_LOOP();
    const auto paths = FreeLoopPaths(3);
    ASSERT_EQ(paths.size(), 3u);
    const std::string imagePath = Image(3 * MiB);
    Stick earlier(paths[0], 8 * MiB, folder / "earlier");
    Stick fresh(paths[1], 8 * MiB, folder / "fresh");
    Stick last(paths[2], 8 * MiB, folder / "last");
    const std::string before =
        "time,serial,vendor,model,size,image,image size,result,status,MB/sec,MD5,SHA-1\n"
        "2026-01-02T10:00:00+00:00," + earlier.File() + ",,,8388608," + imagePath + "," +
        std::to_string(image.size()) + ",Done,,99.0,A,B\n";
    WriteText(folder / "record.csv", before);

    StationRun run({"--yes", "--copies", "2", "--report", folder / "record.csv", imagePath}, Joined(paths));
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    earlier.Plug();
    ASSERT_TRUE(run.WaitFor("Skipped, already written (serial " + earlier.File() + ").\n0 of 2 copies done, 0 failed, 0 running"))
        << run.Seen();
    fresh.Plug();
    ASSERT_TRUE(run.WaitFor("1 of 2 copies done")) << run.Seen();
    // Pulled and plugged in again: the same stick.
    fresh.Pull();
    WriteBytes(fresh.File(), std::vector<unsigned char>(8 * MiB, 0xAA));
    fresh.Plug();
    ASSERT_TRUE(run.WaitFor("Skipped, already written", 2)) << run.Seen();
    last.Plug();
    EXPECT_EQ(run.Wait(), 0) << run.Seen();

    EXPECT_TRUE(Untouched(earlier, 8 * MiB));
    EXPECT_TRUE(Untouched(fresh, 8 * MiB)) << "not written again";
    EXPECT_TRUE(Holds(last));
    EXPECT_EQ(test::ReadTextFile(folder / "record.csv").rfind(before, 0), 0u) << "earlier lines intact";
    EXPECT_EQ(RecordSeenByPython(folder / "record.csv", imagePath),
              "headers 1\nDone|" + earlier.File() + "||A/B\nSkipped|" + earlier.File() + "|already written|none\n" +
                  "Done|" + fresh.File() + "||image\nSkipped|" + fresh.File() + "|already written|none\n" + "Done|" +
                  last.File() + "||image\n");
}

// A stick pulled while it is written (its FUSE file vanishes) fails with
// "Device no longer exists."; the station goes on, counts only the Done
// one, and ends with 1 since a drive failed.
TEST_F(StationTest, StickPulledMidWriteFailsAndTheStationGoesOn) {
    REQUIRE_FUSE();
    const auto paths = FreeLoopPaths(2);
    ASSERT_EQ(paths.size(), 2u);
    const std::string imagePath = Image(24 * MiB);
    FaultyFile file(32 * MiB, {"--stall-from", std::to_string(10 * MiB)});
    ASSERT_TRUE(file.Ready());
    Stick vanishing(paths[0], file.Path());
    Stick good(paths[1], 32 * MiB, folder / "good");

    StationRun run({"--yes", "--copies", "1", "--report", folder / "record.csv", imagePath}, Joined(paths));
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    vanishing.Plug();
    ASSERT_TRUE(test::WaitFor([&] { return access(file.Marker().c_str(), F_OK) == 0; }, 30)) << run.Seen();
    file.Kill();
    ASSERT_TRUE(run.WaitFor("Device no longer exists.")) << run.Seen();
    EXPECT_TRUE(run.WaitFor("0 of 1 copies done, 1 failed, 0 running")) << run.Seen();
    good.Plug();
    EXPECT_EQ(run.Wait(), 1) << run.Seen();

    EXPECT_NE(run.Seen().find("Station done: 1 of 1 copies done, 1 failed, 0 running"), std::string::npos);
    EXPECT_TRUE(Holds(good));
    EXPECT_EQ(RecordSeenByPython(folder / "record.csv", imagePath),
              "headers 1\nFailed|" + file.Path() + "|Device no longer exists.|none\nDone|" + good.File() +
                  "||image\n");
}

// On a terminal the station asks once: No ends it with nothing written, Yes
// starts it, and the count and the running drives are redrawn in place.
TEST_F(StationTest, OneQuestionOnATerminalThenTheCountInPlace) {
    TARNWICK_REQUIRE_LOOP();
    const auto paths = FreeLoopPaths(1);
    ASSERT_EQ(paths.size(), 1u);
    const std::string imagePath = Image(64 * MiB);
    Stick stick(paths[0], 80 * MiB, folder / "stick");
    for (const char* answer : {"n", "y"}) {
        StationRun run({"--copies", "1", imagePath}, paths[0], true);
        ASSERT_TRUE(run.WaitFor("You have chosen to WRITE an image to every USB drive plugged in")) << run.Seen();
        ASSERT_TRUE(run.WaitFor("[y/N]? ")) << run.Seen();
        run.Send(std::string(answer) + "\n");
        if (answer[0] == 'n') {
            EXPECT_EQ(run.Wait(), 2) << run.Seen();
            EXPECT_NE(run.Seen().find("User chose to abort action."), std::string::npos) << run.Seen();
            continue;
        }
        ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
        stick.Plug();
        EXPECT_EQ(run.Wait(), 0) << run.Seen();
        const std::string seen = run.Seen();
        EXPECT_NE(seen.find("\x1b[J"), std::string::npos) << "the block is redrawn in place";
        EXPECT_NE(seen.find("0 of 1 copies done, 0 failed, 1 running"), std::string::npos) << seen;
        EXPECT_NE(seen.find("Station done: 1 of 1 copies done, 0 failed, 0 running"), std::string::npos) << seen;
    }
    EXPECT_TRUE(Holds(stick));
}

// With --check-capacity a counterfeit stick (its FUSE file keeps 16 of the
// 64 MiB it reports) fails before anything is written; a genuine one is
// written.
TEST_F(StationTest, CheckCapacityFailsACounterfeitStick) {
    REQUIRE_FUSE();
    const auto paths = FreeLoopPaths(2);
    ASSERT_EQ(paths.size(), 2u);
    const std::string imagePath = Image(4 * MiB);
    const std::vector<unsigned char> real(16 * MiB, 0xAA);
    FaultyFile fake(64 * MiB, {"--wrap-from", std::to_string(16 * MiB)}, &real);
    ASSERT_TRUE(fake.Ready());
    Stick counterfeit(paths[0], fake.Path());
    Stick genuine(paths[1], 64 * MiB, folder / "genuine");

    StationRun run({"--yes", "--check-capacity", "--copies", "1", "--report", folder / "record.csv", imagePath},
                   Joined(paths));
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    counterfeit.Plug();
    ASSERT_TRUE(run.WaitFor("0 of 1 copies done, 1 failed, 0 running")) << run.Seen();
    genuine.Plug();
    EXPECT_EQ(run.Wait(), 1) << run.Seen();

    EXPECT_TRUE(test::ReadAllDirect(fake.Path(), 16 * MiB) == real) << "nothing written";
    EXPECT_TRUE(Holds(genuine));
    EXPECT_EQ(RecordSeenByPython(folder / "record.csv", imagePath),
              "headers 1\nFailed|" + fake.Path() + "|Fake capacity: only 16.0 MB usable.|none\nDone|" +
                  genuine.File() + "||image\n");
}

// Ctrl-C while two sticks are written (each held past 8 MiB until then):
// both are aborted with the image's first MiB put back, their Aborted lines
// follow the earlier lines, and the station ends with 1.
TEST_F(StationTest, CtrlCAbortsTheRunningSticksAndRecordsThem) {
    REQUIRE_FUSE();
    const auto paths = FreeLoopPaths(2);
    ASSERT_EQ(paths.size(), 2u);
    const std::string imagePath = Image(24 * MiB);
    std::vector<std::unique_ptr<FaultyFile>> files;
    for (int i = 0; i < 2; ++i) {
        const std::vector<std::string> hold{"--hold-from", std::to_string(8 * MiB)};
        files.push_back(std::make_unique<FaultyFile>(32 * MiB, hold));
        ASSERT_TRUE(files.back()->Ready());
    }
    Stick one(paths[0], files[0]->Path());
    Stick two(paths[1], files[1]->Path());
    const std::string before =
        "time,serial,vendor,model,size,image,image size,result,status,MB/sec,MD5,SHA-1\n"
        "2026-01-02T10:00:00+00:00,OTHER-1,\"Ven, Dor\",\"Model \"\"X\"\"\",8388608,/elsewhere.img,1,Failed,Write "
        "error.,,,\n";
    WriteText(folder / "record.csv", before);

    StationRun run({"--yes", "--report", folder / "record.csv", imagePath}, Joined(paths));
    test::ReleaseAtExit release({files[0].get(), files[1].get()});
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    one.Plug();
    two.Plug();
    ASSERT_TRUE(run.WaitFor("0 copies done, 0 failed, 2 running")) << run.Seen();
    // Both in the block loop: their first MiB holds zeros until the abort.
    ASSERT_TRUE(run.WaitFor("Writing image ", 2)) << run.Seen();
    for (const auto& file : files) ASSERT_TRUE(file->Held()) << run.Seen();
    run.Signal(SIGINT);
    ASSERT_TRUE(run.WaitFor("Stopping the station (")) << run.Seen();
    for (const auto& file : files) file->Release();
    EXPECT_EQ(run.Wait(), 1) << run.Seen();

    EXPECT_NE(run.Seen().find("Station stopped: 0 copies done, 0 failed, 2 aborted, 0 running"), std::string::npos)
        << run.Seen();
    for (const Stick* stick : {&one, &two}) {
        const auto first = stick->Read(MiB);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), image.begin())) << stick->Device();
    }
    EXPECT_EQ(test::ReadTextFile(folder / "record.csv").rfind(before, 0), 0u) << "earlier lines intact";
    const std::string got = RecordSeenByPython(folder / "record.csv", imagePath);
    EXPECT_EQ(got.rfind("headers 1\nFailed|OTHER-1|Write error.|none\n", 0), 0u) << got;
    for (const Stick* stick : {&one, &two})
        EXPECT_NE(got.find("Aborted|" + stick->File() + "|User abort|none\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace tarnwick
