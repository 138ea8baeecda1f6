// tarnwick-cli itself, started as a child process on real loop drives: with
// pipes where no terminal is needed, on a pseudo-terminal for the questions,
// the live block and Ctrl-C. The drives are read back past the page cache.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/EventCheck.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick {
namespace {

using test::LoopDevice;
using test::TempDir;

constexpr uint64_t MiB = 1 << 20;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

[[noreturn]] void ExecCli(const std::vector<std::string>& arguments, const std::string& drives,
                          const std::string& program = TARNWICK_CLI) {
    setenv("TARNWICK_TEST_DRIVES", drives.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

int StatusOf(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs tarnwick-cli with standard input, output and error on pipes;
// `watchOut` is shown the standard output read so far as it comes.
Outcome RunPiped(const std::vector<std::string>& arguments, const std::string& drives, uid_t user = 0,
                 const std::string& program = TARNWICK_CLI,
                 const std::function<void(const std::string&)>& watchOut = {}) {
    int out[2], err[2], in[2];
    if (pipe(out) || pipe(err) || pipe(in)) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (user != 0 && setuid(user) != 0) _exit(126);
        ExecCli(arguments, drives, program);
    }
    close(in[0]);
    close(in[1]);  // no answers: end of input
    close(out[1]);
    close(err[1]);
    Outcome outcome;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<size_t>(n));
                if (i == 0 && watchOut) watchOut(outcome.out);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    outcome.status = StatusOf(pid);
    return outcome;
}

// tarnwick-cli on a pseudo-terminal: standard input, output and error.
class PtyRun {
public:
    PtyRun(const std::vector<std::string>& arguments, const std::string& drives) {
        winsize size{};
        size.ws_row = 40;
        size.ws_col = 200;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) ExecCli(arguments, drives);
    }
    ~PtyRun() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            StatusOf(pid_);
        }
        if (master_ >= 0) close(master_);
    }
    // Reads until `text` has been seen (true) or the program has ended.
    bool WaitFor(const std::string& text, int seconds = 60) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (seen_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || !ReadSome(100)) return false;
        }
        return true;
    }
    void Send(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size())); }
    void Signal(int signal) { kill(pid_, signal); }
    int Wait() {
        while (ReadSome(1000)) {
        }
        status_ = StatusOf(pid_);
        return status_;
    }
    const std::string& Seen() const { return seen_; }

private:
    // False once the terminal is closed (the program has ended).
    bool ReadSome(int milliseconds) {
        pollfd fd{master_, POLLIN, 0};
        if (poll(&fd, 1, milliseconds) <= 0) return true;
        char buffer[4096];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen_.append(buffer, static_cast<size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    std::string seen_;
};

class CliProgramTest : public ::testing::Test {
protected:
    static std::unique_ptr<LoopDevice> Stick(uint64_t size, const std::string& layout = "type=7\n") {
        auto stick = std::make_unique<LoopDevice>(size);
        stick->Fill(0xAA);
        stick->Partition(layout);
        return stick;
    }
    static std::string Drives(const std::vector<std::unique_ptr<LoopDevice>>& sticks) {
        std::string list;
        for (const auto& stick : sticks) list += (list.empty() ? "" : ":") + stick->Path();
        return list;
    }
    // An image whose every MiB differs from the others and from the 0xAA fill.
    std::vector<unsigned char> MakeImage(const std::string& path, size_t size) {
        std::vector<unsigned char> image(size);
        for (size_t i = 0; i < size; ++i) image[i] = static_cast<unsigned char>((i * 7 + i / MiB) % 251);
        FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (size) {  // an empty vector's data() may be null
            EXPECT_EQ(std::fwrite(image.data(), 1, size, file), size);
        }
        std::fclose(file);
        return image;
    }
    static std::vector<unsigned char> Read(const LoopDevice& stick, size_t length) {
        return test::ReadAllDirect(stick.Path(), length);
    }
    TempDir folder;
};

TEST_F(CliProgramTest, BadInvocationsAreRefusedAndTouchNothing) {
    TARNWICK_REQUIRE_LOOP();
    auto stick = Stick(32 * MiB);
    LoopDevice other(16 * MiB);  // a block device that is no eligible drive
    const std::string drives = stick->Path();
    MakeImage(folder / "plain.file", 4096);
    const auto before = Read(*stick, 32 * MiB);

    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"frob"}, "unknown action 'frob'"},
        {{"zero", "--yes"}, "zero needs at least one drive"},
        {{"zero", "--yes", stick->PartitionPath(1)}, "is a partition, not a whole drive"},
        {{"zero", "--yes", folder / "plain.file"}, "is not a drive"},
        {{"zero", "--yes", other.Path()}, other.Path() + " is not an eligible USB drive"},
        {{"zero", "--yes", "17"}, "Disk 17 is not an eligible USB drive"},
        {{"zero", "--yes", folder / "missing"}, "No such file or directory"},
        {{"write", "--yes", folder / "missing.img", stick->Path()}, "Cannot open image file"},
        {{"write", "--yes", stick->Path(), stick->Path()}, "is a device or a special file, not an image file"},
        {{"zero", stick->Path()}, "No terminal to ask the questions of this run on: nothing was written."},
    };
    for (const auto& c : cases) {
        Outcome outcome = RunPiped(c.arguments, drives);
        EXPECT_EQ(outcome.status, 2) << c.arguments.front() << ": " << outcome.err;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_EQ(Read(*stick, 32 * MiB), before);
}

// An image that holds no data is refused by the run before any drive is
// written: the run fails (1), the stick keeps every byte.
TEST_F(CliProgramTest, ImageWithNoDataFailsTheRunAndTouchesNothing) {
    TARNWICK_REQUIRE_LOOP();
    auto stick = Stick(16 * MiB);
    const auto before = Read(*stick, 16 * MiB);
    MakeImage(folder / "empty.img", 0);
    Outcome outcome = RunPiped({"write", "--yes", folder / "empty.img", stick->Path()}, stick->Path());
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    EXPECT_NE((outcome.out + outcome.err).find("Image file " + folder / "empty.img" + " holds no data."),
              std::string::npos)
        << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("Imaging Failed!"), std::string::npos) << outcome.out;
    EXPECT_EQ(Read(*stick, 16 * MiB), before);
}

// A loop drive's own backing file, or the file that backing file lies in,
// is on the drive: a write from it or a create into it is refused before
// anything is written.
TEST_F(CliProgramTest, ImageBehindTheDriveIsRefused) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4";
    auto stick = Stick(16 * MiB);
    // The second drive's file lies in an ext4 kept in the file of another
    // loop device.
    LoopDevice outer(64 * MiB);
    test::RunOrFail({"mkfs.ext4", "-q", "-F", outer.Path()});
    struct Mount {
        explicit Mount(const std::string& node, const std::string& folder) : folder(folder) {
            test::RunOrFail({"mkdir", "-p", folder});
            test::RunOrFail({"mount", node, folder});
        }
        ~Mount() { test::Run({"umount", "-l", folder}); }
        std::string folder;
    } mount(outer.Path(), folder / "outer");
    const std::string nestedFile = mount.folder + "/stick.img";
    test::RunOrFail({"truncate", "-s", "16M", nestedFile});
    LoopDevice nested(nestedFile);
    const auto before = Read(*stick, 16 * MiB);
    const auto nestedBefore = Read(nested, 16 * MiB);

    const struct {
        std::vector<std::string> arguments;
        std::string drive;
    } cases[] = {
        {{"write", "--yes", stick->BackingFile(), stick->Path()}, stick->Path()},
        {{"create", "--yes", stick->BackingFile(), stick->Path()}, stick->Path()},
        {{"write", "--yes", outer.BackingFile(), nested.Path()}, nested.Path()},
        {{"write", "--yes", nestedFile, nested.Path()}, nested.Path()},
    };
    for (const auto& c : cases) {
        Outcome outcome = RunPiped(c.arguments, c.drive);
        EXPECT_EQ(outcome.status, 2) << c.arguments[2] << ": " << outcome.err;
        EXPECT_NE(outcome.err.find("Location/Destination specified in (Step 3) cannot overlap with any of the drives "
                                   "in (Step 1). Please correct before continuing."),
                  std::string::npos)
            << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_EQ(Read(*stick, 16 * MiB), before);
    EXPECT_EQ(Read(nested, 16 * MiB), nestedBefore);
}

// An image whose name holds line breaks around a made-up log line: the
// name is shown escaped on the one line that names it, and the made-up line
// is no line of its own, on standard error or in the log file (-l: beside
// the program, here a copy of it in the test's folder).
TEST_F(CliProgramTest, ImageNameCannotForgeALogLine) {
    TARNWICK_REQUIRE_LOOP();
    auto stick = Stick(16 * MiB);
    const std::string program = folder / "tarnwick-cli";
    std::filesystem::copy_file(TARNWICK_CLI, program);
    const std::string forged = "0.50s - Write Completed. Verification MATCHED.";
    const std::string image = folder / ("evil\n" + forged + "\r\n\x1b[2J.img");
    const auto bytes = MakeImage(image, MiB);

    Outcome outcome = RunPiped({"write", "--yes", "-l", image, stick->Path()}, stick->Path(), 0, program);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(Read(*stick, MiB), bytes);
    const std::string shown = folder / ("evil\\n" + forged + "\\r\\n\\x1b[2J.img");
    const std::string logFile = test::ReadTextFile(folder / "Tarnwick.log");
    const std::string& err = outcome.err;
    ASSERT_FALSE(logFile.empty());
    for (const std::string* text : {&err, &logFile}) {
        std::vector<std::string> lines, naming;
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            if (line.find("Writing image ") != std::string::npos) naming.push_back(line);
        }
        ASSERT_EQ(naming.size(), 1u) << *text;
        EXPECT_NE(naming[0].find("Writing image " + shown + " to " + stick->Path() + " (Disk 0)"), std::string::npos)
            << "a drive without a name is named by its path: " << naming[0];
        for (const std::string& line : lines) {
            const size_t at = line.find(forged);
            if (at != std::string::npos) {
                EXPECT_TRUE(at >= 6 && line.compare(at - 6, 6, "evil\\n") == 0) << "a line of its own: " << line;
            }
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        }
    }
}

TEST_F(CliProgramTest, NotRootIsToldAndStops) {
    TARNWICK_REQUIRE_LOOP();
    // The plain user runs a copy of the program in a folder it may enter:
    // the build tree may lie in a home folder that only root can reach.
    TempDir open;
    ASSERT_EQ(chmod(open.Path().c_str(), 0755), 0);
    const std::string program = open / "tarnwick-cli";
    std::filesystem::copy_file(TARNWICK_CLI, program);
    Outcome outcome = RunPiped({"list"}, "", 65534, program);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("needs root rights"), std::string::npos) << outcome.err;
}

// No eligible drive: a line that says so for people, an empty array for
// scripts; nothing went wrong either way.
TEST_F(CliProgramTest, ListWithoutDrivesSaysSo) {
    TARNWICK_REQUIRE_LOOP();
    const std::string none = "/dev/tarnwick-no-such-drive";  // the only drive looked at
    Outcome text = RunPiped({"list"}, none);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "No eligible USB drive found.\n");
    Outcome json = RunPiped({"list", "--json"}, none);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "[]\n");
}

// The plain list: one line a drive, its partitions on it, a mounted
// volume's label, file system and mount point included. Sizes read as on
// the drive tree's lines: a drive's always in GB, a partition's in MB below
// 1 GiB.
TEST_F(CliProgramTest, ListPrintsOneLineADrive) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4";
    std::vector<std::unique_ptr<LoopDevice>> sticks;
    sticks.push_back(Stick(32 * MiB));
    sticks.push_back(Stick(256 * MiB, "label: gpt\nsize=16M\nsize=8M\n"));
    test::RunOrFail({"mkfs.ext4", "-q", "-F", "-L", "DATA", sticks[1]->PartitionPath(1)});
    const std::string point = sticks[1]->MountPartition(1, folder / "DATA");
    Outcome outcome = RunPiped({"list"}, Drives(sticks));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::vector<std::string> lines;
    std::istringstream in(outcome.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << outcome.out;
    auto lineOf = [&](const LoopDevice& stick) {
        for (const auto& line : lines)
            if (line.find("  " + stick.Path() + "  ") != std::string::npos) return line;
        return std::string();
    };
    const std::string first = lineOf(*sticks[0]), second = lineOf(*sticks[1]);
    EXPECT_EQ(first.rfind("Disk ", 0), 0u) << first;
    EXPECT_NE(first.find("  " + sticks[0]->Path() + "  -  0.0 GB  MBR  serial NA  port -  partitions: 1 - - 31.0 MB"),
              std::string::npos)
        << first;
    EXPECT_NE(second.find("  0.2 GB  GPT  serial NA  port -  partitions: 1 DATA ext4 16.0 MB " + point + ", 2 - - 8.0 MB"),
              std::string::npos)
        << second;
}

TEST_F(CliProgramTest, ListJsonIsReadByAScript) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("python3")) GTEST_SKIP() << "needs python3";
    std::vector<std::unique_ptr<LoopDevice>> sticks;
    sticks.push_back(Stick(32 * MiB));
    sticks.push_back(Stick(48 * MiB, "label: gpt\nsize=8M, name=one\nsize=8M\n"));
    Outcome outcome = RunPiped({"list", "--json"}, Drives(sticks));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    {
        FILE* file = std::fopen((folder / "list.json").c_str(), "w");
        std::fputs(outcome.out.c_str(), file);
        std::fclose(file);
    }
    const std::string script =
        "import json, sys\n"
        "drives = json.load(open(sys.argv[1]))\n"
        "numbers = [d['diskNumber'] for d in drives]\n"
        "print(numbers == sorted(numbers))\n"
        "for d in sorted(drives, key=lambda d: d['devicePath'] != sys.argv[2]):\n"
        "    print(d['diskNumber'] >= 0, d['devicePath'], d['partitionStyle'], d['size'],\n"
        "          [(p['number'], p['start'], p['size'], p['mountPoint']) for p in d['partitions']])\n";
    // The drives come in disk-number order, whichever loop number each stick
    // got; the first stick's line is put first to compare.
    std::string printed = test::RunOrFail({"python3", "-c", script, folder / "list.json", sticks[0]->Path()});
    const std::string expected =
        "True\n"
        "True " + sticks[0]->Path() + " MBR 33554432 [(1, 1048576, 32505856, None)]\n"
        "True " + sticks[1]->Path() + " GPT 50331648 [(1, 1048576, 8388608, None), (2, 9437184, 8388608, None)]\n";
    EXPECT_EQ(printed, expected);
}

// One image to eight drives at once, output piped: a line per drive, the
// outcome and the total, and not one cursor or colour code.
TEST_F(CliProgramTest, OneImageToEightDrivesThroughAPipe) {
    TARNWICK_REQUIRE_LOOP();
    std::vector<std::unique_ptr<LoopDevice>> sticks;
    for (int i = 0; i < 8; ++i) sticks.push_back(Stick(24 * MiB));
    const auto image = MakeImage(folder / "eight.img", 20 * MiB + 512);

    Outcome outcome = RunPiped({"write", "--yes", "--interval", "1", folder / "eight.img", "--all"}, Drives(sticks));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out.find('\x1b'), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos);

    std::vector<std::string> lines;
    std::istringstream in(outcome.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 10u) << outcome.out;
    EXPECT_EQ(lines[lines.size() - 2], "Imaging Completed!");
    EXPECT_EQ(lines.back().rfind("Total throughput: ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("MB, 8 of 8 drives done in "), std::string::npos) << lines.back();
    for (size_t i = 0; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("Disk ", 0), 0u) << lines[i];
    for (const auto& stick : sticks) {
        const std::string final = "(" + stick->Path() + "): Write Completed. Avg Throughput: ";
        EXPECT_NE(outcome.out.find(final), std::string::npos) << outcome.out;
        EXPECT_EQ(Read(*stick, image.size()), image) << stick->Path();
    }
}

TEST_F(CliProgramTest, CreateAndZeroLeaveTheBytesTheWindowDoes) {
    TARNWICK_REQUIRE_LOOP();
    auto source = Stick(16 * MiB);
    const auto pattern = MakeImage(folder / "pattern.img", 16 * MiB);
    test::RunOrFail({"dd", "if=" + folder / "pattern.img", "of=" + source->Path(), "bs=1M", "oflag=direct", "status=none"});

    // Create: the header, then the drive's bytes; its MD5 in the header.
    Outcome created = RunPiped({"create", "--yes", folder / "copy.img", "0"}, source->Path());
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_NE(created.out.find("Create Completed. Avg Throughput: "), std::string::npos) << created.out;
    const std::string file = test::ReadTextFile(folder / "copy.img");
    ASSERT_EQ(file.size(), 512 + 16 * MiB);
    EXPECT_EQ(file.compare(512, std::string::npos, std::string(pattern.begin(), pattern.end())), 0);
    const std::string md5 = test::RunOrFail({"md5sum", folder / "pattern.img"}).substr(0, 32);
    std::string wide;  // the header holds it in upper case, one 16-bit code unit a digit
    for (char c : md5) wide += std::string{static_cast<char>(toupper(c)), '\0'};
    EXPECT_NE(file.substr(0, 512).find(wide), std::string::npos) << "MD5 in the header";
    EXPECT_FALSE(test::ReadTextFile(folder / "copy.log").empty());

    // Zero, boot areas only: the MBR sector is cleared, the rest stays.
    Outcome boot = RunPiped({"zero", "--yes", "--boot-only", source->Path()}, source->Path());
    ASSERT_EQ(boot.status, 0) << boot.err;
    EXPECT_NE(boot.out.find("Zero Completed.\n"), std::string::npos) << boot.out;
    auto disk = Read(*source, 16 * MiB);
    EXPECT_EQ(std::vector<unsigned char>(disk.begin(), disk.begin() + 512), std::vector<unsigned char>(512, 0));
    EXPECT_TRUE(std::equal(disk.begin() + MiB, disk.end(), pattern.begin() + MiB));

    // A whole zero: nothing but zeros. The drive has no table now: it is
    // still listed, as a blank drive.
    Outcome whole = RunPiped({"zero", "--yes", "--all"}, source->Path());
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(Read(*source, 16 * MiB), std::vector<unsigned char>(16 * MiB, 0));
}

// Create over a file that exists: with --yes it is refused unless
// --overwrite is given; a compressed name is refused whatever is given.
TEST_F(CliProgramTest, CreateRefusesAnExistingOrCompressedTarget) {
    TARNWICK_REQUIRE_LOOP();
    auto source = Stick(8 * MiB);
    const std::string kept = folder / "small.img";
    {
        FILE* file = std::fopen(kept.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("an image written earlier", file);
        std::fclose(file);
    }
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        const char* said;  // on standard error
    } cases[] = {
        {"existing, --yes", {"create", "--yes", kept, "0"}, 2,
         " (24 bytes) already exists.\nNothing was created: with --yes an existing file is replaced only when "
         "--overwrite is given."},
        {"compressed name", {"create", "--yes", "--overwrite", folder / "small.img.gz", "0"}, 2,
         "small.img.gz ends in .gz, but the image created is not compressed"},
        {"existing, --overwrite", {"create", "--yes", "--overwrite", kept, "0"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = RunPiped(c.arguments, source->Path());
        EXPECT_EQ(outcome.status, c.status) << outcome.err << outcome.out;
        EXPECT_NE(outcome.err.find(c.said), std::string::npos) << outcome.err;
        EXPECT_EQ(std::filesystem::file_size(kept) == 24, c.status != 0);
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "small.img.gz"));
    EXPECT_EQ(std::filesystem::file_size(kept), 512 + 8 * MiB);
}

TEST_F(CliProgramTest, ReformatGivesOneNtfsPartition) {
    TARNWICK_REQUIRE_LOOP();
    for (const char* tool : {"mkntfs", "blkid"})
        if (!test::HaveTool(tool)) GTEST_SKIP() << "needs " << tool;
    auto stick = Stick(64 * MiB);
    Outcome outcome = RunPiped({"reformat", "--yes", stick->Path()}, stick->Path());
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    EXPECT_NE(outcome.out.find("Reformat Completed.\n"), std::string::npos) << outcome.out;
    auto mbr = Read(*stick, 512);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    EXPECT_EQ(mbr[446 + 4], 0x07) << "NTFS partition type";
    EXPECT_EQ(test::Run({"blkid", "-o", "value", "-s", "TYPE", stick->PartitionPath(1)}).output, "ntfs\n");
}

// A drive the kernel keeps writes off (marked read-only after it was
// partitioned, as a stick's switch shows): write, zero and reformat say so
// on the drive's line and touch nothing.
TEST_F(CliProgramTest, WriteProtectedDriveIsToldAndUntouched) {
    TARNWICK_REQUIRE_LOOP();
    MakeImage(folder / "small.img", 2 * MiB);
    const std::vector<std::vector<std::string>> runs = {{"write", "--yes", folder / "small.img", "0"},
                                                         {"zero", "--yes", "--all"},
                                                         {"reformat", "--yes", "0"}};
    for (const auto& arguments : runs) {
        SCOPED_TRACE(arguments[0]);
        auto stick = Stick(16 * MiB);
        const auto before = Read(*stick, 16 * MiB);
        test::RunOrFail({"blockdev", "--setro", stick->Path()});
        Outcome outcome = RunPiped(arguments, stick->Path());
        test::RunOrFail({"blockdev", "--setrw", stick->Path()});
        EXPECT_EQ(outcome.status, 1) << outcome.err << outcome.out;
        EXPECT_NE(outcome.out.find("Drive is write-protected."), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.err.find("Error: Drive " + stick->Path() + " (Disk 0) is write-protected."), std::string::npos)
            << outcome.err;
        EXPECT_EQ(Read(*stick, 16 * MiB), before);
    }
}

// On a terminal: the questions are asked; declining every drive starts
// nothing (2); Ctrl-C at a question ends the program before anything is
// written (1).
TEST_F(CliProgramTest, QuestionsOnATerminal) {
    TARNWICK_REQUIRE_LOOP();
    auto stick = Stick(16 * MiB);
    const auto before = Read(*stick, 16 * MiB);
    {
        PtyRun run({"zero", stick->Path()}, stick->Path());
        ASSERT_TRUE(run.WaitFor("You have chosen to ZERO the follwing USB Drive.")) << run.Seen();
        ASSERT_TRUE(run.WaitFor("(default n)? "));
        run.Send("n\n");
        EXPECT_EQ(run.Wait(), 2);
        EXPECT_NE(run.Seen().find("No drives selected."), std::string::npos) << run.Seen();
    }
    {
        PtyRun run({"zero", stick->Path()}, stick->Path());
        ASSERT_TRUE(run.WaitFor("(default n)? ")) << run.Seen();
        run.Signal(SIGINT);
        EXPECT_EQ(run.Wait(), 1);
        EXPECT_NE(run.Seen().find("before the run started: nothing was written."), std::string::npos) << run.Seen();
    }
    EXPECT_EQ(Read(*stick, 16 * MiB), before);
}

// A stick still busy after its clean unmounts: asked on a terminal, the run
// fails naming the mount and the program that holds it, and leaves the
// stick mounted; with --yes its file system is shut down and the drive
// zeroed.
TEST_F(CliProgramTest, BusyStickFailsNamedWithoutYes) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4";
    auto stick = Stick(16 * MiB);
    test::RunOrFail({"mkfs.ext4", "-q", "-F", stick->PartitionPath(1)});
    const std::string point = stick->MountPartition(1, folder / "busy");
    test::ProgramInFolder holder(point);
    ASSERT_TRUE(holder.Ready());
    const std::string named = point + " (" + stick->PartitionPath(1) + ") held by PID " +
                              std::to_string(holder.Pid()) + " (sleep)";
    {
        PtyRun run({"zero", stick->Path()}, stick->Path());
        for (const char* question : {"(default n)? ", "[y/N]? "}) {
            ASSERT_TRUE(run.WaitFor(question)) << run.Seen();
            run.Send("y\n");
        }
        EXPECT_EQ(run.Wait(), 1);
        EXPECT_NE(run.Seen().find("is in use by the system or another program: " + named + "; it is left as it is."),
                  std::string::npos)
            << run.Seen();
        EXPECT_NE(test::ReadTextFile("/proc/self/mountinfo").find(" " + point + " "), std::string::npos)
            << "left mounted";
    }
    Outcome outcome = RunPiped({"zero", "--yes", stick->Path()}, stick->Path());
    EXPECT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    EXPECT_NE(outcome.err.find("Shut down " + named), std::string::npos) << outcome.err;
    const auto zeroed = Read(*stick, 16 * MiB);
    EXPECT_EQ(std::count(zeroed.begin(), zeroed.end(), 0), static_cast<long>(zeroed.size()));
}

// Ctrl-C during a write, twice: the write stops, the drive starts with the
// image's first MiB, and the program says so and exits 1; the second
// Ctrl-C changes nothing.
TEST_F(CliProgramTest, CtrlCDuringAWriteRestoresTheFirstMiB) {
    REQUIRE_FUSE();
    // The drive holds the write past 8 MiB until both Ctrl-Cs are in.
    constexpr uint64_t Size = 24 * MiB;
    test::FaultyFile held(Size + 8 * MiB, {"--hold-from", std::to_string(8 * MiB)});
    ASSERT_TRUE(held.Ready());
    auto stick = std::make_unique<LoopDevice>(held.Path());
    ASSERT_TRUE(stick->Ok());
    stick->Partition("type=7\n");
    const auto image = MakeImage(folder / "big.img", Size);

    PtyRun run({"write", folder / "big.img", stick->Path()}, stick->Path());
    test::ReleaseAtExit release({&held});
    ASSERT_TRUE(run.WaitFor("Is this correct?")) << run.Seen();
    ASSERT_TRUE(run.WaitFor("(default n)? "));
    run.Send("y\n");
    ASSERT_TRUE(run.WaitFor("Continue?")) << run.Seen();
    ASSERT_TRUE(run.WaitFor("[y/N]? "));
    run.Send("y\n");
    ASSERT_TRUE(run.WaitFor("Write Progress: ")) << run.Seen();
    ASSERT_TRUE(held.Held()) << run.Seen();
    run.Signal(SIGINT);
    ASSERT_TRUE(run.WaitFor("Attempting to abort Write process...")) << run.Seen();
    run.Signal(SIGINT);
    ASSERT_TRUE(run.WaitFor("Abortion in progress. Please wait...")) << "the second changes nothing\n" << run.Seen();
    held.Release();
    EXPECT_EQ(run.Wait(), 1);

    const std::string& seen = run.Seen();
    EXPECT_NE(seen.find("\x1b[J"), std::string::npos) << "the block is redrawn in place";
    EXPECT_NE(seen.find("Imaging Failed!"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Write Completed."), std::string::npos) << seen;
    auto first = Read(*stick, MiB);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), image.begin())) << "the image's first MiB";
}

// Ctrl-C while the written drive is verified: the drive's line is the
// user's abort, not a failed verification. The drive holds the read back
// at 4 MiB until the Ctrl-C is in.
TEST_F(CliProgramTest, CtrlCDuringVerificationIsAUserAbort) {
    REQUIRE_FUSE();
    constexpr uint64_t Size = 12 * MiB;
    test::FaultyFile held(Size + 4 * MiB, {"--hold-read-at", std::to_string(4 * MiB + 4096)});
    ASSERT_TRUE(held.Ready());
    auto stick = std::make_unique<LoopDevice>(held.Path());
    ASSERT_TRUE(stick->Ok());
    stick->Partition("type=7\n");
    MakeImage(folder / "small.img", Size);

    PtyRun run({"write", "--yes", folder / "small.img", stick->Path()}, stick->Path());
    test::ReleaseAtExit release({&held});
    ASSERT_TRUE(held.Held()) << run.Seen();
    ASSERT_TRUE(run.WaitFor("Verify")) << run.Seen();
    run.Signal(SIGINT);
    ASSERT_TRUE(run.WaitFor("Attempting to abort Write process...")) << run.Seen();
    held.Release();
    EXPECT_EQ(run.Wait(), 1);

    const std::string& seen = run.Seen();
    EXPECT_NE(seen.find("(" + stick->Path() + "): User abort"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Verify Failed"), std::string::npos) << seen;
}

// --json through a real write of two sticks: standard output holds only
// JSON lines, from "run" to "end"; no drive's bytes go back within a phase,
// both end done, and the end's counts are the exit status's. The log lines
// went to standard error.
TEST_F(CliProgramTest, JsonLinesFollowAWriteOfTwoSticks) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("python3")) GTEST_SKIP() << "needs python3";
    std::vector<std::unique_ptr<LoopDevice>> sticks;
    sticks.push_back(Stick(32 * MiB));
    sticks.push_back(Stick(32 * MiB));
    const auto image = MakeImage(folder / "image.img", 12 * MiB);

    Outcome outcome = RunPiped({"write", "--json", "--interval", "1", "--yes", folder / "image.img", "--all"},
                               Drives(sticks));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::string seen = test::EventsSeenByPython(outcome.out);
    EXPECT_EQ(seen.find("bad"), std::string::npos) << seen;
    EXPECT_NE(seen.find("first run\nlast end done=2 failed=0 aborted=0\nback 0\n"), std::string::npos) << seen;
    for (const auto& stick : sticks) {
        EXPECT_NE(seen.find("final " + stick->Path() + " done\n"), std::string::npos) << seen;
        EXPECT_EQ(Read(*stick, image.size()), image) << stick->Path();
    }
    EXPECT_NE(outcome.err.find("Imaging Completed!"), std::string::npos) << outcome.err;
    EXPECT_EQ(test::UndocumentedFields(seen, test::ReadTextFile(TARNWICK_CLI_PAGE)), "") << seen;
}

// A stick whose write is held past 8 MiB, then fails: while held its
// progress is told every --interval (the test lets it go once it has seen
// two such events), it ends failed, the other stick done, and the end's
// counts match the exit status 1.
TEST_F(CliProgramTest, JsonLinesTellAHeldDriveAndItsFailure) {
    REQUIRE_FUSE();
    if (!test::HaveTool("python3")) GTEST_SKIP() << "needs python3";
    constexpr uint64_t Size = 16 * MiB;
    test::FaultyFile held(Size + 8 * MiB,
                          {"--hold-from", std::to_string(8 * MiB), "--fail-from", std::to_string(8 * MiB)});
    ASSERT_TRUE(held.Ready());
    std::vector<std::unique_ptr<LoopDevice>> sticks;
    sticks.push_back(std::make_unique<LoopDevice>(held.Path()));
    ASSERT_TRUE(sticks.back()->Ok());
    sticks.push_back(Stick(32 * MiB));
    MakeImage(folder / "image.img", Size);
    test::ReleaseAtExit release({&held});

    const std::string heldDrive = "\"device\":\"" + sticks[0]->Path() + "\"";
    auto watch = [&](const std::string& out) {
        int writing = 0;
        for (size_t at = out.find(heldDrive); at != std::string::npos; at = out.find(heldDrive, at + 1)) {
            const size_t end = out.find('\n', at);
            if (end != std::string::npos && out.substr(at, end - at).find("\"phase\":\"writing\"") != std::string::npos)
                ++writing;
        }
        if (writing >= 2) held.Release();
    };
    Outcome outcome = RunPiped({"write", "--json", "--interval", "1", "--no-verify", "--yes", folder / "image.img",
                                "--all"},
                               Drives(sticks), 0, TARNWICK_CLI, watch);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    const std::string seen = test::EventsSeenByPython(outcome.out);
    EXPECT_EQ(seen.find("bad"), std::string::npos) << seen;
    EXPECT_NE(seen.find("first run\nlast end done=1 failed=1 aborted=0\nback 0\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("final " + sticks[0]->Path() + " failed\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("final " + sticks[1]->Path() + " done\n"), std::string::npos) << seen;
    EXPECT_NE(outcome.err.find("Imaging Failed!"), std::string::npos) << outcome.err;
}

// Whether `device` ("major:minor") or anything at `point` is mounted now.
bool MountedNow(const std::string& field) {
    std::istringstream table(test::ReadTextFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (device == field || point == field) return true;
    }
    return false;
}

// A user's process that swaps two entries of a folder of the user's
// (renameat2 RENAME_EXCHANGE) as fast as it can, until it is stopped.
class Swapper {
public:
    Swapper(const passwd& user, const std::string& one, const std::string& other) {
        pid_ = fork();
        if (pid_ == 0) {
            // It ends with the test, whatever becomes of the test.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || setgroups(0, nullptr) != 0 || setgid(user.pw_gid) != 0 ||
                setuid(user.pw_uid) != 0)
                _exit(1);
            for (;;) syscall(SYS_renameat2, AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        }
    }
    ~Swapper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

// The take-over of a partition mounted in a folder of a user's, while the
// user swaps that folder with a symbolic link to the folder of another
// mount (a tmpfs standing for /boot/efi, mounted in the test's own folder):
// the partition is unmounted every time, the other mount never.
TEST_F(CliProgramTest, ZeroUnmountsOnlyTheDrivesMountWhileAUserSwapsItsFolder) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4";
    const passwd* found = getpwnam("nobody");
    if (!found || found->pw_uid == 0) GTEST_SKIP() << "needs the unprivileged user nobody";
    const passwd user = *found;
    auto stick = Stick(16 * MiB);
    test::RunOrFail({"mkfs.ext4", "-q", "-F", stick->PartitionPath(1)});
    struct stat node {};
    ASSERT_EQ(stat(stick->PartitionPath(1).c_str(), &node), 0);
    const std::string partition = std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));

    TempDir place;
    ASSERT_EQ(chmod(place.Path().c_str(), 0755), 0);
    const std::string victim = place / "boot/efi";
    std::filesystem::create_directories(victim);
    const std::string home = place / "home", folder = home + "/media", link = home + "/link";
    // The drive's mount point has the other mount's name: through the
    // link, the path to one is the path to the other.
    const std::string point = folder + "/efi";
    for (const std::string& made : {home, folder, point}) {
        ASSERT_EQ(mkdir(made.c_str(), 0755), 0) << made;
        ASSERT_EQ(chown(made.c_str(), user.pw_uid, user.pw_gid), 0) << made;
    }
    ASSERT_EQ(symlink((place / "boot").c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), user.pw_uid, user.pw_gid), 0);
    struct Unmount {
        std::string victim, stick;
        ~Unmount() {
            test::Run({"umount", victim});
            test::Run({"umount", "-l", stick});
        }
    } unmount{victim, point};
    test::RunOrFail({"mount", "-t", "tmpfs", "-o", "size=1m", "victim", victim});

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::RunOrFail({"mount", stick->PartitionPath(1), point});
        Outcome zero;
        {
            Swapper swapper(user, folder, link);
            zero = RunPiped({"zero", "--yes", "--boot-only", stick->Path()}, stick->Path());
        }
        // The folders as they were, for the next round.
        struct stat entry {};
        if (lstat(folder.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
            ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
        }
        EXPECT_EQ(zero.status, 0) << zero.out << zero.err;
        EXPECT_FALSE(MountedNow(partition)) << zero.out;
        ASSERT_TRUE(MountedNow(victim)) << "another mount was unmounted\n" << zero.out;
    }
}

}  // namespace
}  // namespace tarnwick
