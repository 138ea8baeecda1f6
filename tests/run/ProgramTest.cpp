// The program itself, started as a user starts it: tarnwick -d -l with two
// eligible loop drives writes its log beside the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/LoopDevice.h"

// Starts a copy of the program as a child process with two partitioned loop drives and an
// environment built from scratch, rereads its log until "Ready..." shows up, then ends it with
// SIGTERM. The log is then split into lines without their prefixes, and the checks compare line
// indexes. Most lookups start from the index an earlier one returned, so a message counts only
// when it comes after the step before it.
extern char** environ;

namespace tarnwick {
namespace {

TEST(Program, DebugLogOfAStartWithTwoDrives) {
    TARNWICK_REQUIRE_LOOP();
    test::LoopDevice mbr(64ull << 20), gpt(96ull << 20);
    mbr.Partition("type=7\n");
    gpt.Partition("label: gpt\nsize=20M\nsize=20M\n");

    // The program folder is where the log goes: a copy of the program in a
    // folder of its own.
    test::TempDir folder;
    std::string program = folder / "tarnwick";
    std::filesystem::copy_file(TARNWICK_PROGRAM, program);

    std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "TARNWICK_TEST_DRIVES=" + mbr.Path() + ":" + gpt.Path(),
                                 "HOME=" + folder.Path(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must stay unchanged until posix_spawn
    // has run.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char dash_d[] = "-D", dash_l[] = "-l";
    char* argv[] = {program.data(), dash_d, dash_l, nullptr};  // options in any case
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    std::string log;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        log = test::ReadTextFile(folder / "Tarnwick.log");
        if (log.find("Ready...") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The child is ended and reaped before the log is asserted on: a failing ASSERT returns at
    // once and would leave it running.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_NE(log.find("Ready..."), std::string::npos) << log;

    // Lines in order, each with its prefix; debug lines marked.
    std::vector<std::string> lines;
    std::stringstream in(log);
    for (std::string line; std::getline(in, line);) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r') << "CR LF line ends";
        line.pop_back();
        size_t dash = line.find("s - ");
        ASSERT_NE(dash, std::string::npos) << line;
        lines.push_back(line.substr(dash + 4));
    }
    // Index of the first line from "from" on that equals text as a whole, or -1. A -1 handed on as
    // "from" turns into the largest size_t, so the loop never runs and the next lookup gives -1
    // too: one missing step fails the checks after it.
    auto at = [&](const std::string& text, size_t from = 0) {
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i] == text) return static_cast<long>(i);
        return -1L;
    };
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "DEBUG: Starting...  Tarnwick v1.3.1002");
    EXPECT_EQ(lines[1], "DEBUG: Command line: " + program + " -D -l");
    EXPECT_EQ(lines[2], "DEBUG: Program Path: " + folder.Path());
    EXPECT_EQ(lines[3].rfind("DEBUG: Date: ", 0), 0u);

    long getting = at("Getting list of eligible removable USB drives...");
    EXPECT_GE(getting, 4);
    long mapping = at("DEBUG: Mapping Volumes to Drives/Partitions.", getting);
    EXPECT_GT(mapping, getting);
    // Each drive's probe in its order, whichever number the kernel gave it.
    struct Probe {
        const test::LoopDevice& drive;
        // The count the log reports, not the partitions made: mbr got one partition but expects 4,
        // the primary slots of an MBR table, while gpt expects its 2.
        int entries;
    } probes[] = {{mbr, 4}, {gpt, 2}};
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.drive.Path());
        long open = at("DEBUG: Opening handle to " + probe.drive.Path(), getting);
        long query = at("DEBUG: Calling IOCTL_STORAGE_QUERY_PROPERTY X1...", open);
        long layout = at("DEBUG: Calling IOCTL_DISK_GET_DRIVE_LAYOUT_EX...", query);
        long found = at("DEBUG: Found " + std::to_string(probe.entries) + " partitions on " + probe.drive.Path(), layout);
        long geometry = at("DEBUG: Calling IOCTL_DISK_GET_DRIVE_GEOMETRY_EX...", found);
        long added = at("   Adding eligible USB Drive [" + probe.drive.Path() + "] to list.", geometry);
        EXPECT_GT(open, getting);
        EXPECT_GT(query, open);
        EXPECT_GT(layout, query);
        EXPECT_GT(found, layout);
        // Partition lines count from 0 and need only follow the "Found" line; their order among
        // themselves is not checked.
        for (int i = 0; i < probe.entries; ++i)
            EXPECT_GT(at("DEBUG: Getting Info on Partition " + probe.drive.Path() + "(" + std::to_string(i) + ")", found),
                      found);
        EXPECT_GT(geometry, found);
        EXPECT_GT(added, geometry);
        EXPECT_LT(added, mapping);
    }
    EXPECT_EQ(lines.back(), "Ready...");
}

}  // namespace
}  // namespace tarnwick
