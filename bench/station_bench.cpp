// The station's reaction time: from a drive's arrival (a loop device
// attached while tarnwick-cli station runs, which makes the kernel's event)
// to its job's first write on the drive (the device's write counter moving),
// beside the take-over's own time and discovery's, measured in this process
// on the same kind of drive; then the same idle rounds with --database on a
// PostgreSQL server of its own (initdb and pg_ctl in its folder, a Unix
// socket only, run as "nobody"; left out when the server's programs are
// missing), and the image identity's SHA-256 beside SHA-256 of the same
// bytes in memory on one core. Needs root and free loop numbers; attaches
// and detaches its own loop devices over files in a folder of its own.
//
//   station_bench [ROUNDS]
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cryptopp/sha.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli/ImageIdentity.h"
#include "cli/StationDatabase.h"
#include "cli/Station.h"
#include "common/ProcessState.h"
#include "drives/Discovery.h"
#include "jobs/frame/DriveOpening.h"
#include "jobs/frame/VolumeTakeover.h"
#include "platform/linux/BlockDevice.h"
#include "platform/linux/SysRoot.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int FreeLoopNumber(int below) {
    for (int n = below - 1; n >= 150; --n)
        if (::access(("/sys/block/loop" + std::to_string(n) + "/loop/backing_file").c_str(), F_OK) != 0) return n;
    return -1;
}

// The write requests the device has completed (/sys/block/loopN/stat).
unsigned long long Writes(int number) {
    std::ifstream stat("/sys/block/loop" + std::to_string(number) + "/stat");
    unsigned long long field[5] = {};
    for (auto& f : field) stat >> f;
    return field[4];
}

// Attaches `file` to loop `number` with direct I/O; the device's fd, -1 on failure.
int Attach(int number, const std::string& file) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control >= 0) {
        ::ioctl(control, LOOP_CTL_ADD, number);  // EEXIST when it is there already
        ::close(control);
    }
    const int device = ::open(("/dev/loop" + std::to_string(number)).c_str(), O_RDWR | O_CLOEXEC);
    const int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (device < 0 || backing < 0) return -1;
    loop_config config{};
    config.fd = static_cast<__u32>(backing);
    config.info.lo_flags = LO_FLAGS_DIRECT_IO;
    const int result = ::ioctl(device, LOOP_CONFIGURE, &config);
    ::close(backing);
    if (result != 0) {
        ::close(device);
        return -1;
    }
    return device;
}

void Detach(int& device) {
    if (device >= 0) {
        ::ioctl(device, LOOP_CLR_FD, 0);
        ::close(device);
    }
    device = -1;
}

bool MakeFile(const std::string& path, size_t size, bool random) {
    std::vector<char> bytes(size);
    if (random)
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

struct Figures {
    std::vector<double> values;
    void Print(const char* what) {
        if (values.empty()) return;
        std::sort(values.begin(), values.end());
        std::printf("%-46s min %7.2f  median %7.2f  max %7.2f ms  (%zu)\n", what, values.front(),
                    values[values.size() / 2], values.back(), values.size());
    }
};

// tarnwick-cli station as a child, its output kept.
class StationChild {
public:
    explicit StationChild(const std::vector<std::string>& arguments) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv{const_cast<char*>(TARNWICK_CLI), const_cast<char*>("station"),
                                    const_cast<char*>("--yes")};
            for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(TARNWICK_CLI, argv.data());
            _exit(127);
        }
        ::close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.append(buffer, static_cast<size_t>(n));
            }
            ::close(fd);
        });
    }
    ~StationChild() { Stop(); }
    bool WaitFor(const std::string& text, int times) {
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (Count(text) < times) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // SIGTERM unless it has ended; waits for it.
    void Stop() {
        if (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGTERM);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
    }
    std::string Seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    int Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (size_t at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + 1)) ++n;
        return n;
    }
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string seen_;
};

// Plugs `file` in as loop `number` and waits for the job's first write:
// the time from the end of the attach (whose last act is the event) until
// the device has done that write (a 1 MiB direct write, behind whatever
// else goes to the same disk) goes into `reaction`, the attach's own time
// into `attach`.
bool Plug(int number, const std::string& file, int& fd, Figures& reaction, Figures& attach) {
    const unsigned long long before = Writes(number);
    const auto start = Clock::now();
    fd = Attach(number, file);
    const auto begin = Clock::now();
    attach.values.push_back(Ms(begin - start));
    if (fd < 0) {
        std::perror("attach");
        return false;
    }
    while (Writes(number) == before) {
        if (Clock::now() - begin > std::chrono::seconds(10)) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    reaction.values.push_back(Ms(Clock::now() - begin));
    return true;
}

// The newest PostgreSQL server programs' folder, empty when there are none.
std::string PostgresBinaries() {
    std::error_code ignored;
    std::string best;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored)) {
        const std::string bin = entry.path().string() + "/bin";
        if (::access((bin + "/pg_ctl").c_str(), X_OK) == 0 && bin > best) best = bin;
    }
    return best;
}

// A server in folder/pg, its socket there; the connection string, empty
// when it could not be started.
std::string StartServer(const std::string& folder, const std::string& bin) {
    const passwd* nobody = ::getpwnam("nobody");
    if (bin.empty() || !nobody) return {};
    const std::string pg = folder + "/pg";
    ::chmod(folder.c_str(), 0755);
    ::mkdir(pg.c_str(), 0700);
    ::mkdir((pg + "/socket").c_str(), 0755);
    if (::chown(pg.c_str(), nobody->pw_uid, nobody->pw_gid) != 0 ||
        ::chown((pg + "/socket").c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        return {};
    const std::string as = "setpriv --reuid=" + std::to_string(nobody->pw_uid) + " --regid=" +
                           std::to_string(nobody->pw_gid) + " --clear-groups -- ";
    const std::string init = as + bin + "/initdb -D " + pg + "/data -U tarnwick --auth=trust --no-sync >/dev/null";
    const std::string start = as + bin + "/pg_ctl -D " + pg + "/data -l " + pg + "/log -w -o \"-c listen_addresses='' "
                              "-c unix_socket_directories=" + pg + "/socket\" start >/dev/null";
    if (std::system(init.c_str()) != 0 || std::system(start.c_str()) != 0) return {};
    return "host=" + pg + "/socket user=tarnwick dbname=postgres";
}

void StopServer(const std::string& folder, const std::string& bin) {
    const passwd* nobody = ::getpwnam("nobody");
    const std::string stop = "setpriv --reuid=" + std::to_string(nobody->pw_uid) + " --regid=" +
                             std::to_string(nobody->pw_gid) + " --clear-groups -- " + bin + "/pg_ctl -D " + folder +
                             "/pg/data -m fast -w stop >/dev/null";
    if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "cannot stop the server in %s/pg\n", folder.c_str());
    std::filesystem::remove_all(folder + "/pg");
}

// Idle rounds: each plugs a new stick in (a file of its own: a stick
// already written would be skipped) and waits for its job's first write,
// then for the drive's end.
bool IdleRounds(const std::vector<std::string>& arguments, int rounds, int number, const std::string& folder,
                const std::string& stick, const char* prefix, Figures& idle, Figures& attach) {
    StationChild station(arguments);
    bool ok = station.WaitFor("Station ready", 1);
    for (int round = 0; ok && round < rounds; ++round) {
        const std::string file = folder + "/" + prefix + std::to_string(round) + ".img";
        ok = ::rename(stick.c_str(), file.c_str()) == 0;
        int fd = -1;
        ok = ok && Plug(number, file, fd, idle, attach);
        ok = ok && station.WaitFor("Write Completed.", round + 1);
        Detach(fd);
        ::rename(file.c_str(), stick.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the detach's events pass
    }
    if (!ok) std::printf("the idle station did not finish:\n%s\n", station.Seen().c_str());
    station.Stop();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnwick;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "station_bench needs root (loop devices)\n");
        return 2;
    }
    char folderTemplate[] = "/var/tmp/station-bench-XXXXXX";
    const char* made = ::mkdtemp(folderTemplate);
    if (!made) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = made;
    const std::string image = folder + "/image.bin";
    const std::string stick = folder + "/stick.img";
    const int number = FreeLoopNumber(251);
    if (number < 0 || !MakeFile(image, 8 << 20, true) || !MakeFile(stick, 16 << 20, false)) {
        std::fprintf(stderr, "cannot prepare the files or find a free loop number\n");
        return 1;
    }
    const std::string device = "/dev/loop" + std::to_string(number);
    ::setenv("TARNWICK_TEST_DRIVES", device.c_str(), 1);

    // In this process: discovery and the take-over on the same drive.
    Figures discovery, takeover;
    for (int round = 0; round < rounds; ++round) {
        int fd = Attach(number, stick);
        if (fd < 0) {
            std::perror("attach");
            return 1;
        }
        auto begin = Clock::now();
        DiscoverDrives();
        discovery.values.push_back(Ms(Clock::now() - begin));
        DriveRecord& drive = driveTable.records[0];
        if (drive.devicePath != device) {
            std::fprintf(stderr, "discovery did not list %s\n", device.c_str());
            return 1;
        }
        runState = RunState::Running;
        begin = Clock::now();
        const bool taken = OpenDriveForJob(drive) == DriveOpen::Opened && LockAndDismountVolumes(drive) == TakeoverDone;
        takeover.values.push_back(Ms(Clock::now() - begin));
        runState = RunState::Idle;
        if (!taken) std::fprintf(stderr, "take-over failed: %s\n", drive.statusText.c_str());
        UnlockVolumes(drive);
        platform::CloseDevice(drive.driveHandle);
        driveTable.Clear();
        Detach(fd);
    }

    // The station itself, idle; then with the database.
    Figures idle, attach, shared, claim, commit;
    bool ok = IdleRounds({"--no-verify", "--copies", std::to_string(rounds), image}, rounds, number, folder, stick,
                         "stick-", idle, attach);
    const std::string bin = PostgresBinaries();
    if (ok && !bin.empty()) {
        const std::string conninfo = StartServer(folder, bin);
        if (conninfo.empty()) {
            std::printf("the PostgreSQL server could not be started: no figures with --database\n");
        } else {
            ::setenv("STATE_DIRECTORY", folder.c_str(), 1);
            // The database's own part of an arrival, in this process: the
            // claim before the write (and the row's commit at its end).
            {
                cli::StationDatabase database;
                if (database.Open(conninfo, "bench-direct", std::string(64, 'a'), folder + "/spool-direct.csv").empty()) {
                    for (int round = 0; round < 50; ++round) {
                        const std::string serial = "BENCH-" + std::to_string(round);
                        auto begin = Clock::now();
                        database.ClaimSerial(serial, "2-1");
                        claim.values.push_back(Ms(Clock::now() - begin));
                        cli::CopyRow row{cli::NewRowKey(), {}, "bench-direct"};
                        row.line.time = "2026-12-31T10:00:00+00:00";
                        row.line.serial = serial;
                        row.line.result = "Done";
                        row.line.imageSha256 = std::string(64, 'a');
                        bool spooled = false;
                        begin = Clock::now();
                        database.Commit(row, spooled);
                        commit.values.push_back(Ms(Clock::now() - begin));
                    }
                }
            }
            ok = IdleRounds({"--no-verify", "--copies", std::to_string(rounds), "--station", "bench", "--database",
                             conninfo, image},
                            rounds, number, folder, stick, "shared-stick-", shared, attach);
            StopServer(folder, bin);
        }
    }

    // Busy: sticks plugged in 200 ms apart while the earlier ones are still
    // being written (a 192 MiB image, verified), so that each arrival meets
    // one running drive more.
    constexpr int Busy = 6;
    Figures busy;
    std::vector<int> numbers;
    std::string drives;
    for (int below = number; static_cast<int>(numbers.size()) < Busy;) {
        const int n = FreeLoopNumber(below);
        if (n < 0) break;
        numbers.push_back(n);
        drives += (drives.empty() ? "" : ":") + std::string("/dev/loop") + std::to_string(n);
        below = n;
    }
    const std::string bigImage = folder + "/big.bin";
    if (ok && static_cast<int>(numbers.size()) == Busy && MakeFile(bigImage, 192 << 20, true)) {
        ::setenv("TARNWICK_TEST_DRIVES", drives.c_str(), 1);
        StationChild station({bigImage});
        ok = station.WaitFor("Station ready", 1);
        std::vector<int> fds(Busy, -1);
        for (int i = 0; ok && i < Busy; ++i) {
            const std::string file = folder + "/busy-" + std::to_string(i) + ".img";
            ok = MakeFile(file, 0, false) && ::truncate(file.c_str(), 208 << 20) == 0 &&
                 Plug(numbers[i], file, fds[i], busy, attach);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!ok) std::printf("the busy station failed:\n%s\n", station.Seen().c_str());
        station.Stop();
        for (int i = 0; i < Busy; ++i) {
            Detach(fds[i]);
            std::remove((folder + "/busy-" + std::to_string(i) + ".img").c_str());
        }
        std::remove(bigImage.c_str());
    }

    std::printf("station_bench: %d rounds on %s (16 MiB stick, 8 MiB image, kernel events)\n", rounds, device.c_str());
    idle.Print("arrival -> job's first write, idle");
    Figures own;
    for (double v : idle.values) own.values.push_back(v - cli::StationSettleMs);
    own.Print("  of which not the settle time");
    shared.Print("arrival -> job's first write, idle, --database");
    if (!idle.values.empty() && !shared.values.empty())
        std::printf("%-46s %+7.2f ms\n", "  the database's share (medians)",
                    shared.values[shared.values.size() / 2] - idle.values[idle.values.size() / 2]);
    claim.Print("  the database's claim alone (in-process)");
    commit.Print("  a row's commit alone (at the drive's end)");
    busy.Print("arrival -> job's first write, busy");
    std::printf("  (busy: 0 to %d drives already being written, all on one disk)\n", Busy - 1);
    attach.Print("the attach itself (before its event)");
    takeover.Print("take-over alone (open, take over, O_EXCL)");
    discovery.Print("discovery alone");
    std::printf("%-46s %7d ms\n", "settle time (quiet events, a constant)", cli::StationSettleMs);

    // The image's identity: the file read and hashed (a second time, from
    // the page cache) beside SHA-256 of the same bytes in memory.
    const std::string large = folder + "/identity.bin";
    constexpr size_t IdentityBytes = 512u << 20;
    if (MakeFile(large, IdentityBytes, true)) {
        cli::ImageIdentity identity;
        cli::TakeImageIdentity(large, identity);
        const std::string problem = cli::TakeImageIdentity(large, identity);
        std::vector<unsigned char> bytes(IdentityBytes);
        std::ifstream(large, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), IdentityBytes);
        unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
        const auto begin = Clock::now();
        CryptoPP::SHA256().CalculateDigest(digest, bytes.data(), bytes.size());
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (problem.empty())
            std::printf("%-46s %7.0f MB/sec (512 MiB, cached)\n", "image identity (read + SHA-256)",
                        static_cast<double>(identity.bytes) / 1048576.0 / identity.seconds);
        std::printf("%-46s %7.0f MB/sec\n", "SHA-256 in memory, one core", IdentityBytes / 1048576.0 / seconds);
        std::remove(large.c_str());
    }
    std::filesystem::remove_all(folder);
    return ok ? 0 : 1;
}
