// The window run as a plain user (nobody), its drives reached through
// tarnwick-helper started as root by a stand-in for pkexec (a setuid-root
// copy of a small program in a folder of the test) through TARNWICK_ELEVATE;
// the loop drives are named in the helper's environment only. The window is
// the real program's start-up, scripted (window_child); the drives are read
// back past the page cache.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "image/ImageHeader.h"
#include "tests/drives/SysTree.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/remote/ImageServer.h"
#include "tests/support/Bytes.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick {
namespace {

using test::AllBytes;
using test::LoopDevice;
using test::RandomBytes;
using test::TempDir;

constexpr uint64_t MiB = 1 << 20;
constexpr uid_t User = 65534;  // nobody
constexpr gid_t Group = 65534;
// Far beyond any machine: only so that a fault ends the test instead of hanging it.
constexpr double BoundSeconds = 300;

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

int Count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

std::string WriteFile(const std::string& path, const std::vector<unsigned char>& bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    chmod(path.c_str(), mode);
    return path;
}

// The window's program and the helper beside it, copied into a folder the
// user may reach: a build tree may lie where only root can (a root's clone
// in /root), and the window looks for its helper as the user it runs as.
const std::string& WindowProgram() {
    static TempDir folder;
    static const std::string program = [] {
        chmod(folder.Path().c_str(), 0755);
        const std::string copy = folder / "window_child";
        std::filesystem::copy_file(TARNWICK_WINDOW_CHILD, copy);
        std::filesystem::copy_file(TARNWICK_HELPER, folder / "tarnwick-helper");
        return copy;
    }();
    return program;
}

// The window as a child process of the test, run as the user; its
// standard output and error in files of the test.
class UserWindow {
public:
    // With `asRoot` the window is started as root (the test's own user).
    UserWindow(const std::string& elevate, const std::vector<std::string>& arguments,
               const std::vector<std::string>& extraEnvironment = {}, bool asRoot = false) {
        chown(home_.Path().c_str(), User, Group);
        const std::string runtime = home_ / "run";
        mkdir(runtime.c_str(), 0700);
        chown(runtime.c_str(), User, Group);
        std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin",
                                     "HOME=" + home_.Path(),
                                     "XDG_CONFIG_HOME=" + home_ / "config",
                                     "XDG_RUNTIME_DIR=" + runtime,
                                     "QT_QPA_PLATFORM=offscreen",
                                     "TARNWICK_ELEVATE=" + elevate};
        for (const std::string& entry : extraEnvironment) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            env.push_back(entry);
        }
        std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(asRoot ? 0 : User),
                                      "--regid=" + std::to_string(asRoot ? 0 : Group), "--clear-groups", "--",
                                      WindowProgram()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const int out = open(Out().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = open(Err().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> args, envp;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            execvpe("setpriv", args.data(), envp.data());
            _exit(127);
        }
        close(out);
        close(err);
    }
    ~UserWindow() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string Out() const { return dir_ / "out"; }
    std::string Err() const { return dir_ / "err"; }
    std::string Output() const { return test::ReadTextFile(Out()); }
    std::string Seen() const { return Output() + "\n--- standard error:\n" + test::ReadTextFile(Err()); }
    bool Says(const std::string& piece, double seconds = BoundSeconds) const {
        return test::WaitFor([&] { return Has(Output(), piece) || Has(test::ReadTextFile(Err()), piece); }, seconds);
    }
    // The exit status once the window has closed; -1 when it did not.
    int Exit() {
        int status = -1;
        const bool ended = test::WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, BoundSeconds);
        if (!ended) kill(pid_, SIGKILL), waitpid(pid_, &status, 0);
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t Pid() const { return pid_; }
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string Home() const { return home_.Path(); }

private:
    TempDir dir_;
    TempDir home_;
    pid_t pid_ = -1;
};

class WindowAsUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::IsRoot() || !test::HaveTool("setpriv")) GTEST_SKIP() << "needs root and setpriv to become a plain user";
        // The helper outlives a killed window for a moment: the test reaps it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        chmod(files_.Path().c_str(), 0755);
        chmod(standIn_.Path().c_str(), 0755);
        std::filesystem::copy_file(TARNWICK_ELEVATE_STANDIN, Elevate());
        chown(Elevate().c_str(), 0, 0);
        chmod(Elevate().c_str(), 04755);
    }
    std::string Elevate() const { return standIn_ / "elevate"; }
    // TARNWICK_ELEVATE for a helper that may see these drives.
    std::string ElevateFor(const std::string& drives) const {
        return Elevate() + " env TARNWICK_TEST_DRIVES=" + drives;
    }

    TempDir standIn_;
    TempDir files_;  // the user's files: readable by all unless a test says otherwise
};

TEST_F(WindowAsUser, ZeroesAndWritesFromTheWindowWhileOnlyTheHelperIsRoot) {
    TARNWICK_REQUIRE_LOOP();
    const auto image = RandomBytes(3 * MiB + 4096 + 123, 19);
    const std::string imagePath = WriteFile(files_ / "stick.img", image, 0644);
    for (const std::string action : {"zero", "write"}) {
        SCOPED_TRACE(action);
        LoopDevice one(8 * MiB), two(8 * MiB);
        one.Fill(0x5A);
        two.Fill(0x5A);
        std::vector<std::string> arguments{action};
        if (action == "write") arguments.push_back(imagePath);
        UserWindow window(ElevateFor(one.Path() + ":" + two.Path()), arguments);
        EXPECT_EQ(window.Exit(), 0) << window.Seen();
        const std::string out = window.Output();
        EXPECT_TRUE(Has(out, "UID 65534 65534\n")) << "the window is not root\n" << out;
        EXPECT_TRUE(Has(out, "BANNER Imaging Completed!")) << window.Seen();
        EXPECT_EQ(Count(out, "CONFIRM"), 2) << out;
        EXPECT_TRUE(Has(out, "BOX Tarnwick - FINAL WARNING")) << out;
        // The status lines the helper's monitor made, in the window's tree.
        EXPECT_TRUE(Has(out, action == "zero" ? "Zero Completed." : "Write Completed.")) << out;
        for (const LoopDevice* drive : {&one, &two}) {
            const auto bytes = test::ReadAllDirect(drive->Path(), 8 * MiB);
            ASSERT_EQ(bytes.size(), 8 * MiB);
            if (action == "zero") {
                EXPECT_TRUE(AllBytes(bytes, 0));
            } else {
                EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin())) << drive->Path();
                EXPECT_TRUE(AllBytes({bytes.begin() + static_cast<long>(image.size()), bytes.end()}, 0x5A));
            }
        }
    }
}

// Every question of a run left by Esc or by its close box, in both ways the
// window runs (as root in one process, as the user through the helper): the
// question about a drive stops the run there as Cancel does, the others
// answer No; no drive is written, no file replaced.
TEST_F(WindowAsUser, EscOrTheCloseBoxOnAnyQuestionWritesNothing) {
    TARNWICK_REQUIRE_LOOP();
    const std::string small = WriteFile(files_ / "stick.img", RandomBytes(3 * MiB, 23), 0644);
    const std::string big = WriteFile(files_ / "big.img", RandomBytes(9 * MiB, 29), 0644);
    const std::string mine = files_ / "mine";
    mkdir(mine.c_str(), 0755);
    ASSERT_EQ(chown(mine.c_str(), User, Group), 0);
    const std::string kept = mine + "/backup_000.bin";
    struct Case {
        const char* question;
        std::string image;
        const char* outcome;  // what the window says the run became
    } cases[] = {
        {"drive", small, "User chose to abort action."},
        {"final", small, "User chose to abort action."},
        {"overwrite", mine + "/backup.bin", "Not overwriting "},
        {"small", big, "BANNER Imaging Failed!"},
    };
    for (const Case& c : cases)
        for (const std::string how : {"esc", "close"})
            for (const bool asRoot : {true, false}) {
                SCOPED_TRACE(std::string(c.question) + " by " + how + (asRoot ? ", as root" : ", through the helper"));
                LoopDevice one(8 * MiB), two(8 * MiB);
                one.Fill(0x5A);
                two.Fill(0x5A);
                WriteFile(kept, {'k', 'e', 'e', 'p'}, 0644);
                ASSERT_EQ(chown(kept.c_str(), User, Group), 0);
                const std::string drives = one.Path() + ":" + two.Path();
                UserWindow window(asRoot ? "false" : ElevateFor(drives), {"leave", c.question, how, c.image},
                                  {"TARNWICK_TEST_DRIVES=" + std::string(asRoot ? drives : "")}, asRoot);
                EXPECT_EQ(window.Exit(), 0) << window.Seen();
                const std::string out = window.Output();
                EXPECT_TRUE(Has(out, std::string("LEFT ") + c.question)) << out;
                EXPECT_TRUE(Has(out, c.outcome)) << out;
                // The drive question stops at the first drive: nothing more is asked.
                const bool first = std::string(c.question) == "drive";
                EXPECT_EQ(Count(out, "CONFIRM"), first ? 0 : 2) << out;
                EXPECT_EQ(Has(out, "Tarnwick - FINAL WARNING"), !first && std::string(c.question) != "overwrite") << out;
                if (std::string(c.question) == "small") EXPECT_EQ(Count(out, "LEFT small"), 2) << "each drive asked about\n" << out;
                for (const LoopDevice* drive : {&one, &two})
                    EXPECT_TRUE(AllBytes(test::ReadAllDirect(drive->Path(), 8 * MiB), 0x5A)) << drive->Path();
                EXPECT_EQ(test::ReadTextFile(kept), "keep");
            }
}

// An image only root may read: the window opens it with the user's rights,
// so the helper never sees it and the drive keeps its bytes.
TEST_F(WindowAsUser, ARootOnlyImageIsRefusedAndTheDriveUntouched) {
    TARNWICK_REQUIRE_LOOP();
    const std::string imagePath = WriteFile(files_ / "secret.img", RandomBytes(2 * MiB, 5), 0600);
    LoopDevice drive(8 * MiB);
    drive.Fill(0x5A);
    UserWindow window(ElevateFor(drive.Path()), {"write", imagePath});
    EXPECT_EQ(window.Exit(), 0) << window.Seen();
    const std::string out = window.Output();
    EXPECT_TRUE(Has(out, "Error: Failed to open image file " + imagePath + " for read access.")) << out;
    EXPECT_TRUE(Has(out, "BANNER Imaging Failed!")) << out;
    EXPECT_FALSE(Has(out, "Writing image ")) << out;
    EXPECT_TRUE(AllBytes(test::ReadAllDirect(drive.Path(), 8 * MiB), 0x5A)) << "untouched";
}

uid_t OwnerOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// A create from the window: the image, its block map and log made with the
// user's rights where the user may write, refused where only root may; the
// image written back to another drive through its block map, which takes
// every block of a drive holding no file system, its all-zero stretch too.
TEST_F(WindowAsUser, CreatesAnImageAsTheUserAndWritesItBackByItsBlockMap) {
    TARNWICK_REQUIRE_LOOP();
    const std::string mine = files_ / "mine", roots = files_ / "roots";
    mkdir(mine.c_str(), 0755);
    mkdir(roots.c_str(), 0755);
    ASSERT_EQ(chown(mine.c_str(), User, Group), 0);
    auto content = RandomBytes(8 * MiB, 41);
    std::fill(content.begin() + 2 * MiB, content.begin() + 5 * MiB, 0);
    TempDir backing;
    LoopDevice source(WriteFile(backing / "drive", content, 0600));
    ASSERT_TRUE(source.Ok());
    {
        UserWindow window(ElevateFor(source.Path()), {"create", roots + "/stick.img"});
        EXPECT_EQ(window.Exit(), 0) << window.Seen();
        const std::string out = window.Output();
        EXPECT_TRUE(Has(out, "Error: Failed to create image file " + roots + "/stick.img: Permission denied.")) << out;
        EXPECT_TRUE(Has(out, "BANNER Imaging Failed!")) << out;
        EXPECT_TRUE(std::filesystem::is_empty(roots)) << "nothing written where only root may write";
    }
    const std::string imagePath = mine + "/stick.img";
    {
        UserWindow window(ElevateFor(source.Path()), {"create", imagePath});
        EXPECT_EQ(window.Exit(), 0) << window.Seen();
        EXPECT_TRUE(Has(window.Output(), "BANNER Imaging Completed!")) << window.Seen();
        for (const std::string made : {imagePath, imagePath + ".bmap", mine + "/stick.log"})
            EXPECT_EQ(OwnerOf(made), User) << made;
        const auto image = test::ReadAllDirect(imagePath, 512 + 8 * MiB + 1);
        ASSERT_EQ(image.size(), 512 + 8 * MiB);
        EXPECT_TRUE(std::equal(content.begin(), content.end(), image.begin() + 512)) << "the drive, byte for byte";
    }
    LoopDevice target(8 * MiB);
    target.Fill(0x5A);
    UserWindow window(ElevateFor(target.Path()), {"write", imagePath});
    EXPECT_EQ(window.Exit(), 0) << window.Seen();
    const std::string out = window.Output();
    EXPECT_TRUE(Has(out, "BANNER Imaging Completed!")) << out;
    EXPECT_TRUE(Has(out, "Using block map " + imagePath + ".bmap")) << out;
    const auto written = test::ReadAllDirect(target.Path(), 8 * MiB);
    ASSERT_EQ(written.size(), 8 * MiB);
    EXPECT_TRUE(written == content) << "the drive's zeros reach the target";
}

// Through the helper, an image from a web address is written (the helper's
// engine fetches it), and a map's signature is checked against the user's
// own keys, which the window hands over: root's keyring is never asked.
TEST_F(WindowAsUser, WritesFromAnAddressAndBySignedMapsWithTheUsersKeys) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("python3") || !test::HaveTool("gpg")) GTEST_SKIP() << "needs python3 and gpg";
    const auto image = RandomBytes(2 * MiB, 61);
    TempDir cache;
    {
        TempDir served;
        WriteFile(served / "stick.img", image, 0644);
        test::ImageServer server(served.Path());
        ASSERT_TRUE(server.Ok());
        LoopDevice drive(4 * MiB);
        drive.Fill(0x5A);
        UserWindow window(ElevateFor(drive.Path()) + " XDG_CACHE_HOME=" + cache.Path() + " no_proxy=127.0.0.1",
                          {"write", server.Url("stick.img")});
        EXPECT_EQ(window.Exit(), 0) << window.Seen();
        EXPECT_TRUE(Has(window.Output(), "BANNER Imaging Completed!")) << window.Seen();
        const auto written = test::ReadAllDirect(drive.Path(), image.size());
        EXPECT_EQ(written, image) << "the image from its address";
    }
    // The user's keyring, and a map signed with its key beside the image.
    const std::string home = files_ / "gnupg";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    auto gpg = [&](std::vector<std::string> arguments) {
        std::vector<std::string> command{"env", "GNUPGHOME=" + home, "gpg", "--batch", "--yes",
                                         "--pinentry-mode", "loopback", "--passphrase", ""};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return test::RunOrFail(command);
    };
    gpg({"--quick-gen-key", "Window User <user@tarnwick.example>", "default", "default", "never"});
    const std::string imagePath = WriteFile(files_ / "signed.img", image, 0644);
    const std::string map = imagePath + ".bmap";
    test::RunOrFail({"bmaptool", "-q", "create", "-o", map, imagePath});
    gpg({"--armor", "--detach-sign", "--output", map + ".asc", map});
    chmod(map.c_str(), 0644);
    chmod((map + ".asc").c_str(), 0644);
    test::Run({"env", "GNUPGHOME=" + home, "gpgconf", "--kill", "all"});
    test::RunOrFail({"chown", "-R", std::to_string(User) + ":" + std::to_string(Group), home});
    LoopDevice drive(4 * MiB);
    drive.Fill(0x5A);
    UserWindow window(ElevateFor(drive.Path()), {"write", imagePath}, {"GNUPGHOME=" + home});
    EXPECT_EQ(window.Exit(), 0) << window.Seen();
    const std::string out = window.Output();
    EXPECT_TRUE(Has(out, "BANNER Imaging Completed!")) << window.Seen();
    EXPECT_TRUE(Has(out, "Block map signed by Window User <user@tarnwick.example> (")) << out;
    EXPECT_EQ(test::ReadAllDirect(drive.Path(), image.size()), image);
}

// An address is the user's to fetch: its SHA256SUMS, the map beside it and
// the image come through the window's own requests, into the user's own
// cache (a second run takes the cache's copy), a zip too; a digest the
// SHA256SUMS gives that the bytes do not have fails the drive.
TEST_F(WindowAsUser, WritesFromAnAddressWithItsMapSumsAndTheUsersCache) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("python3") || !test::HaveTool("bmaptool") || !test::HaveTool("sha256sum"))
        GTEST_SKIP() << "needs python3, bmaptool and sha256sum";
    auto image = RandomBytes(2 * MiB, 67);
    std::fill(image.begin() + MiB, image.begin() + MiB + 512 * 1024, 0);
    TempDir served;
    const std::string raw = WriteFile(served / "stick.img", image, 0644);
    test::RunOrFail({"bmaptool", "-q", "create", "-o", served / "stick.img.bmap", raw});
    test::RunOrFail({"python3", "-c",
                     "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED); "
                     "z.write(sys.argv[2], 'stick.img'); z.close()",
                     served / "stick.zip", raw});
    test::RunOrFail({"sh", "-c", "xz -c -T1 \"$0\" > \"$0.xz\"", raw});
    const std::string digest = test::RunOrFail({"sha256sum", raw}).substr(0, 64);
    std::string wrong = digest;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    WriteFile(served / "other.img", image, 0644);
    const std::string sums = digest + "  stick.img\n" + wrong + "  other.img\n";
    WriteFile(served / "SHA256SUMS", std::vector<unsigned char>(sums.begin(), sums.end()), 0644);
    test::ImageServer server(served.Path());
    ASSERT_TRUE(server.Ok());
    const std::string cache = files_ / "cache";
    ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
    ASSERT_EQ(chown(cache.c_str(), User, Group), 0);
    struct Case {
        const char* what;
        std::string name;
        bool good;
        std::vector<std::string> says;
    };
    const std::vector<Case> cases{
        {"first fetch", "stick.img", true,
         {"SHA256SUMS beside " + server.Url("stick.img") + " gives its SHA-256: " + digest,
          "Using block map " + server.Url("stick.img.bmap")}},
        {"again, from the cache", "stick.img", true, {"has not changed on the server: it is written from its copy"}},
        {"a zip", "stick.zip", true, {"is a zip archive"}},
        {"xz-compressed", "stick.img.xz", true, {"is xz-compressed", "Using block map " + server.Url("stick.img.bmap")}},
        {"a digest the bytes do not have", "other.img", false, {"Image checksum does not match"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopDevice drive(4 * MiB);
        drive.Fill(0x5A);
        UserWindow window(ElevateFor(drive.Path()), {"write", server.Url(c.name)},
                          {"XDG_CACHE_HOME=" + cache, "no_proxy=127.0.0.1"});
        EXPECT_EQ(window.Exit(), 0) << window.Seen();
        const std::string out = window.Output();
        EXPECT_TRUE(Has(out, c.good ? "BANNER Imaging Completed!" : "BANNER Imaging Failed!")) << out;
        for (const std::string& piece : c.says) EXPECT_TRUE(Has(out, piece)) << piece << "\n" << out;
        const auto written = test::ReadAllDirect(drive.Path(), image.size());
        if (c.good) EXPECT_EQ(written, image);
        else EXPECT_FALSE(std::equal(image.begin(), image.begin() + 512, written.begin())) << "no first block";
    }
    // What the cache keeps is the user's own.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache))
        EXPECT_EQ(OwnerOf(entry.path()), User) << entry.path();
}

// The socket inodes of the Internet sockets in `pid`'s network namespace.
std::set<std::string> InternetSockets(pid_t pid) {
    std::set<std::string> inodes;
    for (const char* table : {"tcp", "tcp6", "udp", "udp6", "raw", "raw6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 10 && fields >> field; ++i) {
            }
            inodes.insert(field);
        }
    }
    return inodes;
}

// During a write from an address the helper, root, holds no Internet
// socket and links no libcurl: the window fetched it. The helper runs in a
// process group of its own, out of reach of a terminal's Ctrl-C.
TEST_F(WindowAsUser, AnAddressIsFetchedByTheWindowNeverByTheHelper) {
    REQUIRE_FUSE();
    if (!test::HaveTool("python3")) GTEST_SKIP() << "needs python3";
    EXPECT_FALSE(Has(test::RunOrFail({"ldd", TARNWICK_HELPER}), "libcurl"));
    const auto image = RandomBytes(16 * MiB, 71);
    TempDir served;
    WriteFile(served / "stick.img", image, 0644);
    test::ImageServer server(served.Path());
    ASSERT_TRUE(server.Ok());
    const std::string cache = files_ / "cache";
    ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
    ASSERT_EQ(chown(cache.c_str(), User, Group), 0);
    test::FaultyFile file(32 * MiB, {"--hold-from", std::to_string(8 * MiB)});
    ASSERT_TRUE(file.Ready());
    LoopDevice drive(file.Path());
    ASSERT_TRUE(drive.Ok());
    UserWindow window(ElevateFor(drive.Path()), {"hold", server.Url("stick.img")},
                      {"XDG_CACHE_HOME=" + cache, "no_proxy=127.0.0.1"});
    test::ReleaseAtExit release({&file});
    ASSERT_TRUE(window.Says("HELPER ")) << window.Seen();
    ASSERT_TRUE(file.Held()) << window.Seen();
    const std::string out = window.Output();
    const pid_t helper = std::stoi(out.substr(out.find("HELPER ") + 7));
    ASSERT_GT(helper, 0);
    EXPECT_NE(getpgid(helper), getpgid(window.Pid()));
    const std::set<std::string> internet = InternetSockets(helper);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(helper) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) != 0) continue;
        EXPECT_EQ(internet.count(target.substr(8, target.size() - 9)), 0u) << "an Internet socket: " << target;
    }
    window.Kill();
    file.Release();
}

// The window fetches with its user's ~/.netrc: the login goes to the
// address's server, never to another port a redirect leads to.
TEST_F(WindowAsUser, TheUsersNetrcGoesToTheAddressesServerOnly) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("python3")) GTEST_SKIP() << "needs python3";
    const auto image = RandomBytes(MiB, 79);
    TempDir served, elsewhere;
    WriteFile(served / "stick.img", image, 0644);
    WriteFile(elsewhere / "stick.img", image, 0644);
    test::ImageServer server(served.Path()), other(elsewhere.Path());
    ASSERT_TRUE(server.Ok() && other.Ok());
    std::ofstream(served / "_rules.json") << "{\"moved.img\": {\"redirect\": \"" << other.Url("stick.img") << "\"}}";
    const std::string home = files_ / "home", cache = home + "/cache";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
    std::ofstream(home + "/.netrc") << "machine 127.0.0.1 login windowuser password s3cret\n";
    chmod((home + "/.netrc").c_str(), 0600);
    test::RunOrFail({"chown", "-R", std::to_string(User) + ":" + std::to_string(Group), home});
    const std::string credentials = "Basic d2luZG93dXNlcjpzM2NyZXQ=";  // windowuser:s3cret
    for (const std::string name : {"stick.img", "moved.img"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(cache);
        ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
        ASSERT_EQ(chown(cache.c_str(), User, Group), 0);
        LoopDevice drive(4 * MiB);
        drive.Fill(0x5A);
        UserWindow window(ElevateFor(drive.Path()), {"write", server.Url(name)},
                          {"HOME=" + home, "XDG_CACHE_HOME=" + cache, "no_proxy=127.0.0.1"});
        EXPECT_EQ(window.Exit(), 0) << window.Seen();
        EXPECT_TRUE(Has(window.Output(), "BANNER Imaging Completed!")) << window.Seen();
        EXPECT_EQ(test::ReadAllDirect(drive.Path(), image.size()), image);
        EXPECT_EQ(server.Authorizations(name), std::vector<std::string>{credentials});
        EXPECT_EQ(other.Authorizations("stick.img"), std::vector<std::string>(name == "moved.img" ? 1 : 0, "-"));
    }
}

// A server that takes a connection and never answers: a socket on
// 127.0.0.1 that listens and never accepts. The kernel completes a client's
// connection into its queue, whose length TCP_INFO tells.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (fd_ >= 0) close(fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    bool Ok() const { return port_ > 0; }
    std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
    // Whether a client's connection waits in the queue.
    bool Connected() const {
        tcp_info info{};
        socklen_t length = sizeof info;
        return getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The ways the start of a write from an address can hang: a server that
// never answers and one that trickles a byte every 0.3 s from the image's
// first byte (the window's own start waits for the first bytes), or from
// behind its header, sent at once (the window has sent the run, and the
// helper's set-up waits for the first bytes of data).
struct SlowStart {
    const char* what;
    int trickleAfter;  // -1: the server never answers
    bool helper;       // the helper's set-up is what waits
};
constexpr SlowStart SlowStarts[] = {
    {"a server that never answers", -1, false},
    {"a server trickling from the first byte", 0, false},
    {"a server trickling behind the header", 512, true},
};

// One of them, serving an image with a header.
class SlowServer {
public:
    explicit SlowServer(const SlowStart& start) {
        if (start.trickleAfter < 0) {
            silent_ = std::make_unique<SilentServer>();
            return;
        }
        const ImageHeaderBytes header = InitImageHeader();
        std::vector<unsigned char> image(header.begin(), header.end());
        const auto data = RandomBytes(64 * 1024, 83);
        image.insert(image.end(), data.begin(), data.end());
        WriteFile(served_ / "stick.img", image, 0644);
        std::ofstream(served_ / "_rules.json")
            << "{\"stick.img\": {\"trickle_after\": " << start.trickleAfter << ", \"trickle_seconds\": 0.3}}";
        trickling_ = std::make_unique<test::ImageServer>(served_.Path());
    }
    bool Ok() const { return silent_ ? silent_->Ok() : trickling_->Ok(); }
    std::string Url() const { return silent_ ? silent_->Url("stick.img") : trickling_->Url("stick.img"); }
    // Whether the window's request has reached the server and waits there.
    bool Waiting() const {
        return silent_ ? silent_->Connected() : access((served_ / "_trickling").c_str(), F_OK) == 0;
    }

private:
    TempDir served_;
    std::unique_ptr<SilentServer> silent_;
    std::unique_ptr<test::ImageServer> trickling_;
};

// Whether the helper `pid` has ended, as the test's child (reaped here,
// `status` its wait status) or the window's.
bool HelperEnded(pid_t pid, int& status) {
    return waitpid(pid, &status, WNOHANG) == pid || (errno == ECHILD && kill(pid, 0) != 0);
}

class WindowAsUserSlowStart : public WindowAsUser {
protected:
    void SetUp() override {
        WindowAsUser::SetUp();
        if (IsSkipped()) return;
        if (!test::HaveTool("python3")) GTEST_SKIP() << "needs python3";
        ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
        ASSERT_EQ(chown(cache_.c_str(), User, Group), 0);
    }
    // The window's environment for a fetch as the user.
    std::vector<std::string> Environment() const { return {"XDG_CACHE_HOME=" + cache_, "no_proxy=127.0.0.1"}; }
    // The window on `scenario` (its file GO `go`, then `more`) writing from
    // `server` to `drive`, filled first; let go once its start waits there.
    void StartSlowly(const std::string& scenario, const SlowStart& start, const SlowServer& server, LoopDevice& drive,
                     const std::string& go, const std::vector<std::string>& more, std::unique_ptr<UserWindow>& window) {
        drive.Fill(0x5A);
        std::vector<std::string> arguments{scenario, server.Url(), go};
        arguments.insert(arguments.end(), more.begin(), more.end());
        if (start.helper) arguments.push_back("helper");
        window = std::make_unique<UserWindow>(ElevateFor(drive.Path()), arguments, Environment());
        ASSERT_TRUE(test::WaitFor([&] { return server.Waiting(); }, BoundSeconds)) << window->Seen();
        std::ofstream(go).close();
    }
    static pid_t HelperOf(const UserWindow& window) {
        const std::string out = window.Output();
        return std::stoi(out.substr(out.find("HELPER ") + 7));
    }

    const std::string cache_ = files_ / "cache";
};

// Abort while the start of a write from an address waits on its server,
// the window's own fetch or the helper's set-up: the run ends at once as
// failed, the drive untouched, and the same helper serves the next run.
// A set-up deaf to Abort would wait the 154 s the trickle takes to bring
// 512 bytes of data; the bound is far beyond a run's end after Abort (a
// fraction of a second) and short of that.
constexpr double AbortBoundSeconds = 60;

TEST_F(WindowAsUserSlowStart, AbortDuringAWebImagesStartEndsTheRunAndTheHelperServesOn) {
    TARNWICK_REQUIRE_LOOP();
    const auto next = RandomBytes(MiB, 89);
    const std::string nextPath = WriteFile(files_ / "next.img", next, 0644);
    for (const SlowStart& start : SlowStarts) {
        SCOPED_TRACE(start.what);
        SlowServer server(start);
        ASSERT_TRUE(server.Ok());
        LoopDevice drive(4 * MiB);
        const std::string go = files_ / ("go-abort-" + std::to_string(&start - SlowStarts));
        std::unique_ptr<UserWindow> started;
        ASSERT_NO_FATAL_FAILURE(StartSlowly("startabort", start, server, drive, go, {nextPath}, started));
        UserWindow& window = *started;
        ASSERT_TRUE(window.Says("ENDED ", AbortBoundSeconds)) << window.Seen();
        const std::string out = window.Output();
        const size_t ended = out.find("ENDED ") + 6;
        std::printf("%s: the run ended %s s after Abort\n", start.what,
                    out.substr(ended, out.find('\n', ended) - ended).c_str());
        EXPECT_TRUE(Has(out, "BANNER Imaging Failed!")) << out;
        EXPECT_TRUE(AllBytes(test::ReadAllDirect(drive.Path(), 4 * MiB), 0x5A)) << "untouched\n" << window.Seen();
        const pid_t helper = HelperOf(window);
        ASSERT_GT(helper, 0);
        std::ofstream(go + ".again").close();
        EXPECT_EQ(window.Exit(), 0) << window.Seen();
        const std::string seen = window.Output();
        EXPECT_TRUE(Has(seen.substr(seen.find("ENDED ")), "BANNER Imaging Completed!")) << seen;
        EXPECT_EQ(Count(seen, "HELPER "), 1) << "the same helper for both runs\n" << seen;
        EXPECT_FALSE(Has(seen, "The drive helper has ended")) << seen;
        const auto written = test::ReadAllDirect(drive.Path(), 4 * MiB);
        EXPECT_TRUE(std::equal(next.begin(), next.end(), written.begin())) << "the next run's image";
        int status = 0;
        EXPECT_TRUE(test::WaitFor([&] { return HelperEnded(helper, status); }, BoundSeconds));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// The window ended while the start of a write from an address waits on
// its server, killed or by SIGTERM (which it takes as Abort, then closes
// normally): the helper exits, the drive untouched.
TEST_F(WindowAsUserSlowStart, TheWindowEndedDuringAWebImagesStartEndsTheHelper) {
    TARNWICK_REQUIRE_LOOP();
    for (const int signal : {SIGKILL, SIGTERM})
        for (const SlowStart& start : SlowStarts) {
            const std::string what = std::string(start.what) + (signal == SIGKILL ? ", killed" : ", SIGTERM");
            SCOPED_TRACE(what);
            SlowServer server(start);
            ASSERT_TRUE(server.Ok());
            LoopDevice drive(4 * MiB);
            const std::string go = files_ / ("go-end-" + std::to_string(signal) + "-" +
                                             std::to_string(&start - SlowStarts));
            std::unique_ptr<UserWindow> started;
            ASSERT_NO_FATAL_FAILURE(StartSlowly("startheld", start, server, drive, go, {}, started));
            UserWindow& window = *started;
            ASSERT_TRUE(window.Says("HELPER ")) << window.Seen();
            const pid_t helper = HelperOf(window);
            ASSERT_GT(helper, 0);
            const auto ended = std::chrono::steady_clock::now();
            if (signal == SIGKILL) {
                window.Kill();
            } else {
                kill(window.Pid(), SIGTERM);
                EXPECT_EQ(window.Exit(), 0) << window.Seen();
            }
            int status = 0;
            ASSERT_TRUE(test::WaitFor([&] { return HelperEnded(helper, status); }, BoundSeconds)) << window.Seen();
            std::printf("%s: the helper ended %.2f s after the window's end began\n", what.c_str(),
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count());
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_TRUE(AllBytes(test::ReadAllDirect(drive.Path(), 4 * MiB), 0x5A)) << "untouched";
        }
}

// Started as root, the window reaches the drives itself: no helper is
// asked for, the test drives come from its own environment.
TEST_F(WindowAsUser, AsRootTheWindowListsTheDrivesInOneProcess) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice drive(8 * MiB);
    UserWindow window("false", {"list"}, {"TARNWICK_TEST_DRIVES=" + drive.Path()}, true);
    EXPECT_EQ(window.Exit(), 0) << window.Seen();
    const std::string out = window.Output();
    EXPECT_TRUE(Has(out, "UID 0 0\n")) << out;
    EXPECT_TRUE(Has(out, "TREE " + drive.Path() + " ")) << out;
    EXPECT_FALSE(Has(out, "administrator's permission")) << out;
}

// Elevation refused (the stand-in is `false`): the window opens, says why
// no drive can be listed, asks again on Refresh Drives, and ends normally.
TEST_F(WindowAsUser, ElevationFailingLeavesTheWindowWithANoticeAndRefreshAsksAgain) {
    UserWindow window("false", {"noelevate"});
    EXPECT_EQ(window.Exit(), 0) << window.Seen();
    const std::string out = window.Output();
    EXPECT_EQ(Count(out, "BOX Tarnwick - Notification|Tarnwick needs an administrator's permission to reach the USB "
                         "drives."),
              2)
        << out;
    EXPECT_TRUE(Has(out, "BOX Tarnwick - Refresh drives|")) << out;
    EXPECT_EQ(Count(out, "The drive helper could not be started as an administrator (") , 2) << out;
    EXPECT_TRUE(Has(out, "false ended with status 1")) << out;
}

// A drive pulled while the window is idle: the helper tells of the change,
// the window asks for the list again, the other drive keeps its check mark.
TEST_F(WindowAsUser, APulledDriveLeavesTheTreeThroughTheHelpersNotice) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice stays(8 * MiB), pulled(8 * MiB);
    UserWindow window(ElevateFor(stays.Path() + ":" + pulled.Path()), {"pull"});
    ASSERT_TRUE(window.Says("LISTED 2")) << window.Seen();
    pulled.Detach();
    EXPECT_EQ(window.Exit(), 0) << window.Seen();
    const std::string out = window.Output();
    EXPECT_TRUE(Has(out, "USB drives changed (reported by the drive helper), refreshing drives...")) << out;
    EXPECT_TRUE(Has(out, "CHECKED 1")) << out;
    EXPECT_TRUE(Has(out, "TREE " + stays.Path() + " ")) << out;
    EXPECT_FALSE(Has(out, "TREE " + pulled.Path() + " ")) << out;
}

// In debug mode (-d) the window asks the helper for its traced lines too;
// the helper's lines are in the window's log file (here the user's own
// folder: the build folder is root's).
TEST_F(WindowAsUser, DebugModeBringsTheHelpersTracedLines) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice drive(8 * MiB);
    const std::string traced = "Opening handle to " + drive.Path();
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "-d" : "no option");
        std::vector<std::string> arguments{"list"};
        if (debug) arguments.push_back("-d");
        UserWindow window(ElevateFor(drive.Path()), arguments);
        EXPECT_EQ(window.Exit(), 0) << window.Seen();
        EXPECT_TRUE(Has(window.Output(), "TREE " + drive.Path() + " ")) << window.Seen();
        EXPECT_EQ(Has(window.Output(), traced), debug) << window.Seen();
        if (debug)
            EXPECT_TRUE(Has(test::ReadTextFile(window.Home() + "/.local/state/tarnwick/Tarnwick.log"),
                            "Adding eligible USB Drive [" + drive.Path() + "] to list."))
                << window.Seen();
    }
}

// The window's lines as the window child said them ("TREE" and "TIP"), in order.
std::string TreeLines(const std::string& out) {
    std::istringstream lines(out);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("TREE ", 0) == 0 || line.rfind("TIP ", 0) == 0) kept += line + "\n";
    return kept;
}

// The user's settings folder (XDG_CONFIG_HOME) with the window's settings
// file holding `settings` ("Key=value" lines).
class UserSettings {
public:
    explicit UserSettings(const std::string& settings) {
        const std::string folder = dir_ / "Holmvale";
        mkdir(folder.c_str(), 0755);
        std::ofstream(folder + "/Tarnwick.conf") << "[General]\n" << settings << "\n";
        for (const std::string& path : {dir_.Path(), folder, folder + "/Tarnwick.conf"}) chown(path.c_str(), User, Group);
    }
    std::string Environment() const { return "XDG_CONFIG_HOME=" + dir_.Path(); }

private:
    TempDir dir_;
};

// A test tree puts a loop drive behind a hub, on port 2-1.4.2, and the
// settings name a slot file: the drive's line keeps its text, its tip
// names the port and the slot, in one process as root and through the
// helper alike. A slot file that cannot be used is said in the log, and
// the tip names the port alone.
TEST_F(WindowAsUser, TheDriveLinesTipNamesItsUsbPortAndSlot) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice drive(8 * MiB);
    const std::string name = drive.Name();
    test::SysTree tree;
    tree.AddUsbDisk(name, "2-1.4.2", "7:" + name.substr(4), "SanDisk", "Cruzer", "SLOT-SERIAL");
    tree.WriteFile("sys/block/" + name + "/size", std::to_string(8 * MiB / 512) + "\n");
    tree.WriteFile("sys/block/" + name + "/loop/backing_file", drive.BackingFile() + "\n");
    ASSERT_EQ(mknod((tree / ("dev/" + name)).c_str(), S_IFBLK | 0600, makedev(7, std::stoi(name.substr(4)))), 0);
    const std::string aids = "TARNWICK_TEST_DRIVES=" + drive.Path() + " TARNWICK_SYSROOT=" + tree.Root();
    std::ofstream(files_ / "slots") << "# the hub on the left\n2-1.4.1 6\n2-1.4.2 7\n";
    std::ofstream(files_ / "bad-slots") << "2-1.4.2 7\n2-1.4.2 8\n";
    const std::string line = "TREE SanDisk Cruzer (Serial: SLOT-SERIAL Disk: ";

    const struct {
        const char* way;
        bool asRoot;
        const char* slotFile;
        const char* tip;
        const char* logged;
    } cases[] = {
        {"one process", true, "slots", "TIP <p>USB port: 2-1.4.2<br>Slot: 7</p>\n", nullptr},
        {"helper", false, "slots", "TIP <p>USB port: 2-1.4.2<br>Slot: 7</p>\n", nullptr},
        {"helper, a bad slot file", false, "bad-slots", "TIP <p>USB port: 2-1.4.2</p>\n",
         "bad-slots line 2: port 2-1.4.2 is named twice. The drive lines name no slot."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        UserSettings settings("SlotFile=" + files_ / c.slotFile);
        std::vector<std::string> environment{settings.Environment()};
        if (c.asRoot) environment.insert(environment.end(), {"TARNWICK_TEST_DRIVES=" + drive.Path(),
                                                             "TARNWICK_SYSROOT=" + tree.Root()});
        UserWindow window(c.asRoot ? "false" : Elevate() + " env " + aids, {"list"}, environment, c.asRoot);
        EXPECT_EQ(window.Exit(), 0) << window.Seen();
        const std::string out = window.Output();
        EXPECT_TRUE(Has(out, c.asRoot ? "UID 0 0\n" : "UID 65534 65534\n")) << out;
        EXPECT_TRUE(Has(out, line)) << out;
        EXPECT_FALSE(Has(TreeLines(out).substr(0, TreeLines(out).find("\nTIP")), "2-1.4.2")) << out;
        EXPECT_TRUE(Has(out, c.tip)) << out;
        if (c.logged) {
            EXPECT_TRUE(Has(out, c.logged)) << out;
        } else {
            EXPECT_FALSE(Has(out, "slot file")) << out;
        }
    }
}

// A device stacked on a partition (device-mapper where the kernel has it,
// else a loop device over the partition), its file system mounted: through
// the helper, the drive's lines are the one-process window's, the stacked
// device on its partition's line and its mount among the drive's volumes.
TEST_F(WindowAsUser, AStackedDeviceShowsThroughTheHelperAsInOneProcess) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4";
    LoopDevice disk(16 * MiB);
    ASSERT_TRUE(disk.Ok());
    disk.Partition("label: dos\nstart=2048, size=20480, type=83\n");
    test::RunOrFail({"mkfs.ext4", "-q", "-F", "-L", "INNER", disk.PartitionPath(1)});
    // The stacked device: a linear device-mapper target over the whole
    // partition, or a loop device over it.
    const std::string target = "tarnwick-test-" + std::to_string(getpid());
    std::unique_ptr<LoopDevice> loop;
    std::string node, stackedName;
    if (test::HaveTool("dmsetup") &&
        test::Run({"dmsetup", "create", target, "--table", "0 20480 linear " + disk.PartitionPath(1) + " 0"})
                .exitCode == 0) {
        test::Run({"udevadm", "settle"});
        node = "/dev/mapper/" + target;
        stackedName = std::filesystem::canonical(node).filename().string();  // dm-N
    } else {
        std::cout << "[ NOTE     ] no device-mapper in this kernel: a loop device over the partition\n";
        loop = std::make_unique<LoopDevice>(disk.PartitionPath(1));
        ASSERT_TRUE(loop->Ok());
        node = loop->Path();
        stackedName = loop->Name();
    }
    struct Stacked {
        std::string target;
        bool mapped;
        ~Stacked() {
            if (mapped) test::Run({"dmsetup", "remove", "--retry", target});
        }
    } stacked{target, !loop};
    TempDir folder;
    const std::string point = folder / "inner";
    mkdir(point.c_str(), 0755);
    test::RunOrFail({"mount", node, point});
    struct Unmount {
        std::string point;
        ~Unmount() { test::Run({"umount", "-l", point}); }
    } unmount{point};

    UserWindow oneProcess("false", {"list"}, {"TARNWICK_TEST_DRIVES=" + disk.Path()}, true);
    EXPECT_EQ(oneProcess.Exit(), 0) << oneProcess.Seen();
    UserWindow throughHelper(ElevateFor(disk.Path()), {"list"});
    EXPECT_EQ(throughHelper.Exit(), 0) << throughHelper.Seen();
    EXPECT_TRUE(Has(throughHelper.Output(), "UID 65534 65534\n")) << throughHelper.Output();
    const std::string lines = TreeLines(oneProcess.Output());
    EXPECT_TRUE(Has(lines, "TREE " + disk.Path() + " (Serial: NA Disk: ")) << lines;
    EXPECT_TRUE(Has(lines, ", Volumes: " + point + ")\n")) << lines;
    EXPECT_TRUE(Has(lines, "TREE   Label: INNER, FileSystem: ext4, Size: 10.0 MB [" + stackedName + ": " + point +
                               " Label: INNER, FileSystem: ext4]\n"))
        << lines;
    EXPECT_EQ(TreeLines(throughHelper.Output()), lines);
}

// A headless Wayland compositor (weston) run as the user, for the window.
class Weston {
public:
    Weston() {
        chown(runtime_.Path().c_str(), User, Group);
        chmod(runtime_.Path().c_str(), 0700);
        pid_ = fork();
        if (pid_ == 0) {
            const int log = open((runtime_ / "weston.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            dup2(log, 1);
            dup2(log, 2);
            const std::string runtime = "XDG_RUNTIME_DIR=" + runtime_.Path();
            execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "env", "-i",
                   "PATH=/usr/bin:/bin", runtime.c_str(), "weston", "--backend=headless-backend.so",
                   "--socket=wayland-tarnwick", "--idle-time=0", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Weston() {
        if (pid_ > 0) kill(pid_, SIGTERM), waitpid(pid_, nullptr, 0);
    }
    // Whether its socket is there; the reason in `why` when it is not.
    bool Ready(std::string& why) {
        const bool up = test::WaitFor([&] { return access((runtime_ / "wayland-tarnwick").c_str(), F_OK) == 0 ||
                                                   waitpid(pid_, nullptr, WNOHANG) == pid_; }, 30) &&
                        access((runtime_ / "wayland-tarnwick").c_str(), F_OK) == 0;
        if (!up) why = test::ReadTextFile(runtime_ / "weston.log");
        return up;
    }
    // The window's settings for it. In a sanitizer build the leak check is
    // left out: Qt's Wayland plugin, unloaded at exit, leaves allocations of
    // libwayland-client that are none of the program's.
    std::vector<std::string> Environment() const {
        return {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=wayland-tarnwick", "XDG_RUNTIME_DIR=" + runtime_.Path(),
                "ASAN_OPTIONS=detect_leaks=0"};
    }

private:
    TempDir runtime_;
    pid_t pid_ = -1;
};

TEST_F(WindowAsUser, OpensOnAWaylandCompositorAndListsADriveThroughTheHelper) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("weston")) GTEST_SKIP() << "needs weston (its headless back end) for a Wayland session";
    Weston weston;
    std::string why;
    if (!weston.Ready(why)) GTEST_SKIP() << "weston could not start here: " << why;
    LoopDevice drive(8 * MiB);
    UserWindow window(ElevateFor(drive.Path()), {"list"}, weston.Environment());
    EXPECT_EQ(window.Exit(), 0) << window.Seen();
    const std::string out = window.Output();
    EXPECT_TRUE(Has(out, "PLATFORM wayland\n")) << window.Seen();
    EXPECT_TRUE(Has(out, "UID 65534 65534\n")) << out;
    EXPECT_TRUE(Has(out, "TREE " + drive.Path() + " (Serial: ")) << window.Seen();
}

// The window killed during a write its drive holds (its line telling the
// time left meanwhile): the helper sees its socket close, aborts as Abort does and exits once the drive lets the
// held write go; the drive holds the image's first MiB.
TEST_F(WindowAsUser, TheWindowKilledDuringAHeldWriteEndsTheHelper) {
    REQUIRE_FUSE();
    const auto image = RandomBytes(16 * MiB, 7);
    const std::string imagePath = WriteFile(files_ / "stick.img", image, 0644);
    test::FaultyFile file(32 * MiB, {"--hold-from", std::to_string(8 * MiB)});
    ASSERT_TRUE(file.Ready());
    LoopDevice drive(file.Path());
    ASSERT_TRUE(drive.Ok());
    UserWindow window(ElevateFor(drive.Path()), {"hold", imagePath});
    test::ReleaseAtExit release({&file});
    ASSERT_TRUE(window.Says("HELPER ")) << window.Seen();
    ASSERT_TRUE(file.Held()) << window.Seen();
    const std::string out = window.Output();
    // The working drive's line as in one process: its progress and its time left.
    EXPECT_TRUE(Has(out, "LINE Write Progress: ")) << out;
    if (Has(out, "LINE ")) std::printf("%s\n", out.substr(out.find("LINE "), out.find('\n', out.find("LINE ")) - out.find("LINE ")).c_str());
    const pid_t helper = std::stoi(out.substr(out.find("HELPER ") + 7));
    ASSERT_GT(helper, 0);
    const auto killed = std::chrono::steady_clock::now();
    window.Kill();
    // Its standard error is the window's: the helper says what it does.
    ASSERT_TRUE(window.Says("the connection closed during a run")) << window.Seen();
    file.Release();
    int status = -1;
    ASSERT_TRUE(test::WaitFor([&] { return waitpid(helper, &status, WNOHANG) == helper; }, BoundSeconds))
        << window.Seen();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    std::printf("the helper ended %.2f s after the window was killed\n", seconds);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto written = test::ReadAllDirect(drive.Path(), 16 * MiB);
    ASSERT_EQ(written.size(), 16 * MiB);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + MiB, written.begin())) << "the first MiB put back";
}

// Abort from the window during a held write: the window asks, the helper
// aborts as in one process and puts the image's first MiB back.
TEST_F(WindowAsUser, AbortFromTheWindowAsksThenTheHelperRestoresTheFirstBlock) {
    REQUIRE_FUSE();
    const auto image = RandomBytes(16 * MiB, 11);
    const std::string imagePath = WriteFile(files_ / "stick.img", image, 0644);
    test::FaultyFile file(32 * MiB, {"--hold-from", std::to_string(8 * MiB)});
    ASSERT_TRUE(file.Ready());
    LoopDevice drive(file.Path());
    ASSERT_TRUE(drive.Ok());
    UserWindow window(ElevateFor(drive.Path()), {"abort", imagePath});
    test::ReleaseAtExit release({&file});
    ASSERT_TRUE(window.Says("ABORTING")) << window.Seen();
    file.Release();
    EXPECT_EQ(window.Exit(), 0) << window.Seen();
    const std::string out = window.Output();
    EXPECT_TRUE(Has(out, "BOX Tarnwick - Warning|Warning: Aborting the process now will/can render the drive")) << out;
    EXPECT_TRUE(Has(out, "BANNER Imaging Failed!")) << out;
    EXPECT_TRUE(Has(out, "TREE   User abort")) << out;
    const auto written = test::ReadAllDirect(drive.Path(), 16 * MiB);
    ASSERT_EQ(written.size(), 16 * MiB);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + MiB, written.begin())) << "the first MiB put back";
}

// The helper killed during a held write: the window says why no drive can be
// reached, ends the run as failed, gives its controls back and closes
// normally.
TEST_F(WindowAsUser, TheHelperGoneDuringARunLeavesTheWindowWorking) {
    REQUIRE_FUSE();
    const std::string imagePath = WriteFile(files_ / "stick.img", RandomBytes(16 * MiB, 9), 0644);
    test::FaultyFile file(32 * MiB, {"--hold-from", std::to_string(8 * MiB)});
    ASSERT_TRUE(file.Ready());
    LoopDevice drive(file.Path());
    ASSERT_TRUE(drive.Ok());
    UserWindow window(ElevateFor(drive.Path()), {"helpergone", imagePath});
    test::ReleaseAtExit release({&file});
    ASSERT_TRUE(window.Says("HELPER ")) << window.Seen();
    const std::string out = window.Output();
    const pid_t helper = std::stoi(out.substr(out.find("HELPER ") + 7));
    ASSERT_GT(helper, 0);
    kill(helper, SIGKILL);
    file.Release();  // the killed helper's held write ends, then the helper
    EXPECT_EQ(window.Exit(), 0) << window.Seen();
    waitpid(helper, nullptr, 0);
    const std::string seen = window.Output();
    EXPECT_TRUE(Has(seen, "The drive helper has ended (")) << seen;
    EXPECT_TRUE(Has(seen, "BOX Tarnwick - Notification|Tarnwick needs an administrator's permission")) << seen;
    EXPECT_TRUE(Has(seen, "BANNER Imaging Failed!")) << seen;
    EXPECT_TRUE(Has(seen, "TREE   The drive helper has ended.")) << "the drive's line says why it stopped\n" << seen;
}

}  // namespace
}  // namespace tarnwick
