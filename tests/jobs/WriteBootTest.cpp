// A bootable hybrid image from a Debian package, written by the write job to
// a loop drive, boots in QEMU as the image itself does: the screen a few
// seconds after power-on is the same for both (the boot menu; its countdown
// line left out).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/jobs/JobFixture.h"

extern char** environ;

namespace tarnwick::test {
namespace {

constexpr const char* HybridImage = "/usr/lib/grub-rescue/grub-rescue-cdrom.iso";
constexpr const char* Qemu = "/usr/bin/qemu-system-x86_64";

struct Screen {
    int width = 0, height = 0;
    std::string pixels;  // RGB rows
};

// A PPM (P6) picture as QEMU's screendump writes it.
Screen ReadPpm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    Screen screen;
    in >> magic >> screen.width >> screen.height >> maxValue;
    in.get();
    screen.pixels.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (magic != "P6" || screen.pixels.size() != static_cast<size_t>(screen.width) * screen.height * 3) return {};
    return screen;
}

// The part of the screen compared: the menu and its frame, everything above
// the countdown at the bottom.
std::string MenuPart(const Screen& screen) {
    return screen.pixels.substr(0, static_cast<size_t>(screen.width) * 3 * (screen.height * 7 / 10));
}

bool Blank(const std::string& pixels) { return pixels.find_first_not_of('\0') == std::string::npos; }

// Asks the QEMU monitor at `monitor` for a screendump into `picture`.
Screen ScreenDump(const std::string& monitor, const std::string& picture) {
    unlink(picture.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", monitor.c_str());
    Screen screen;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string command = "screendump " + picture + "\n";
        (void)!write(fd, command.data(), command.size());
        for (int i = 0; i < 50 && screen.width == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            screen = ReadPpm(picture);
        }
    }
    if (fd >= 0) close(fd);
    return screen;
}

// Boots `disk` (read through a snapshot, never written) and takes the screen
// once the menu has been drawn and has stayed the same for three looks two
// seconds apart (up to a minute: the emulation is slow on a busy machine).
Screen BootScreen(const std::string& disk, TempDir& dir, const std::string& name) {
    const std::string monitor = dir / (name + ".monitor");
    const std::string picture = dir / (name + ".ppm");
    std::vector<std::string> argv{Qemu, "-nodefaults", "-vga", "std", "-display", "none", "-m", "128", "-snapshot",
                                  "-accel", "tcg", "-drive", "file=" + disk + ",format=raw,if=ide",
                                  "-monitor", "unix:" + monitor + ",server,nowait"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, Qemu, nullptr, nullptr, args.data(), environ) != 0) return {};
    Screen last;
    int same = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        Screen now = ScreenDump(monitor, picture);
        if (now.width == 0) continue;
        const bool unchanged = last.width == now.width && last.height == now.height && !Blank(MenuPart(now)) &&
                               MenuPart(last) == MenuPart(now);
        same = unchanged ? same + 1 : 0;
        last = std::move(now);
        if (same == 2) break;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return last;
}

TEST(WriteBoot, HybridImageWrittenToADriveBootsAsTheImageDoes) {
    TARNWICK_REQUIRE_LOOP();
    if (access(HybridImage, R_OK) != 0 || access(Qemu, X_OK) != 0)
        GTEST_SKIP() << "needs qemu-system-x86 and grub-rescue-pc";
    LogCapture log;
    TempDir dir;
    struct stat image {};
    ASSERT_EQ(stat(HybridImage, &image), 0);
    const uint64_t driveSize = (static_cast<uint64_t>(image.st_size) + (8 << 20)) & ~uint64_t{0xFFFFF};
    LoopDevice stick(driveSize);
    ASSERT_TRUE(stick.Ok());
    stick.Fill(0xEE);
    auto table = NewTable();
    DescribeDrive(table->records[0], stick.Path(), driveSize, 512);
    RunWriteJob(*table, {HybridImage, true, false});
    ASSERT_EQ(table->records[0].status.load(), DriveStatus::Done) << table->records[0].statusText;
    EXPECT_TRUE(log.Contains("MATCHED"));

    const Screen fromImage = BootScreen(HybridImage, dir, "image");
    const Screen fromDrive = BootScreen(stick.Path(), dir, "drive");
    ASSERT_GT(fromImage.width, 0) << "no screen from the image";
    ASSERT_EQ(fromDrive.width, fromImage.width);
    ASSERT_EQ(fromDrive.height, fromImage.height);
    EXPECT_FALSE(Blank(MenuPart(fromImage))) << "the boot got as far as a menu";
    EXPECT_EQ(MenuPart(fromDrive), MenuPart(fromImage));
}

}  // namespace
}  // namespace tarnwick::test
