/*
 * Checks the start-up's helpers by calling them in this process, and the start-up's failure path
 * by running a separate program. The helpers report through globals, return values or an output
 * string, so their tests compare results directly. The failure test builds a very deep folder,
 * copies the child program into it, forks, runs the copy there and then reads its exit code and
 * captured output. Folder descriptors carry that test, because the deep path is too long to pass
 * to a system call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/window/StartUp.h"
#include "common/ProcessState.h"
#include "tests/support/Commands.h"

namespace tarnwick {
namespace {

TEST(ParseCommandLine, OptionsInEitherCaseOthersIgnored) {
    struct Case {
        std::vector<std::string> arguments;
        int fileLogLevel;
        int debugMode;
    } cases[] = {
        {{"tarnwick"}, 0, 0},
        {{"tarnwick", "-l"}, 1, 0},
        {{"tarnwick", "-L"}, 1, 0},
        {{"tarnwick", "-d"}, 2, 1},
        {{"tarnwick", "-D"}, 2, 1},
        {{"tarnwick", "-l", "-d"}, 2, 1},
        {{"tarnwick", "-d", "-l"}, 2, 1},
        {{"tarnwick", "-l", "-l"}, 1, 0},
        {{"tarnwick", "/d", "-dl", "--d", "d", "-"}, 0, 0},
        {{"-d"}, 0, 0},  // the program's own name is no option
        {{"tarnwick", "image.bin", "-l", "extra"}, 1, 0},
    };
    for (const auto& c : cases) {
        // The parser's results are globals, so without this reset a "-l" case would still see the
        // level 2 left by an earlier "-d" case.
        fileLogLevel = 0;
        debugMode = 0;
        ParseCommandLine(c.arguments);
        std::string shown;
        for (const auto& a : c.arguments) shown += a + " ";
        EXPECT_EQ(fileLogLevel, c.fileLogLevel) << shown;
        EXPECT_EQ(debugMode, c.debugMode) << shown;
    }
    // Later tests in the same process must not inherit the last case's levels.
    fileLogLevel = 0;
    debugMode = 0;
}

TEST(FormatToolsPresent, LooksForAnExecutableMkntfsInEachFolder) {
    test::TempDir empty, withTool, notExecutable;
    test::WriteFile(withTool / "mkntfs", "#!/bin/sh\n", true);
    test::WriteFile(notExecutable / "mkntfs", "#!/bin/sh\n", false);
    EXPECT_FALSE(FormatToolsPresent(""));
    EXPECT_FALSE(FormatToolsPresent(empty.Path()));
    EXPECT_TRUE(FormatToolsPresent(withTool.Path()));
    // The "::" holds an empty entry, which must not end the search before the folder with the
    // tool.
    EXPECT_TRUE(FormatToolsPresent(empty.Path() + "::" + withTool.Path()));
    EXPECT_FALSE(FormatToolsPresent(empty.Path() + ":" + notExecutable.Path() + ":/nonexistent"));
    EXPECT_NE(DefaultToolSearchPath().find("/usr/sbin"), std::string::npos);
}

TEST(ProgramFolderOf, FolderOfTheLinkTarget) {
    test::TempDir dir;
    ASSERT_EQ(::symlink("/opt/tarnwick/bin/tarnwick", (dir / "exe").c_str()), 0);
    // Cutting "/tarnwick" at its last slash would leave an empty string, so the root folder is a
    // case of its own.
    ASSERT_EQ(::symlink("/tarnwick", (dir / "root").c_str()), 0);
    std::string folder;
    EXPECT_EQ(ProgramFolderOf((dir / "exe").c_str(), folder), 0);
    EXPECT_EQ(folder, "/opt/tarnwick/bin");
    EXPECT_EQ(ProgramFolderOf((dir / "root").c_str(), folder), 0);
    EXPECT_EQ(folder, "/");
    EXPECT_EQ(ProgramFolderOf((dir / "missing").c_str(), folder), ENOENT);

    ASSERT_EQ(ProgramFolderOf("/proc/self/exe", folder), 0);
    EXPECT_EQ(folder.rfind('/'), folder.size() - std::string("/app").size()) << folder;
}

// The program started from a folder deeper than PATH_MAX cannot know its
// own path: it says so and ends with exit code 1 before it logs anything.
TEST(StartUp, ProgramPathTooLongExitsWithOne) {
    test::TempDir base;
    int fd = ::open(base.Path().c_str(), O_DIRECTORY | O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::string name(200, 'd');
    size_t depth = base.Path().size();
    // Each level adds 201 characters. With PATH_MAX 4096 and a base of 20, the loop stops after 22
    // levels, at 4442.
    while (depth <= PATH_MAX + 200) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        depth += name.size() + 1;
    }
    // A copy of the start-up program in the deepest folder.
    {
        std::ifstream self(TARNWICK_STARTUP_CHILD, std::ios::binary);
        ASSERT_TRUE(self) << TARNWICK_STARTUP_CHILD;
        std::ostringstream bytes;
        bytes << self.rdbuf();
        std::string image = bytes.str();
        // This descriptor has to be closed before the exec, since Linux refuses to run a file that
        // is open for writing.
        int out = ::openat(fd, "tarnwick", O_CREAT | O_WRONLY | O_TRUNC, 0755);
        ASSERT_GE(out, 0);
        ASSERT_EQ(::write(out, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        ::close(out);
    }
    // The output file sits in the base folder, whose short path the parent can open by name.
    std::string outputPath = base / "child.out";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int output = ::open(outputPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ::dup2(output, 1);
        ::dup2(output, 2);
        // Codes 126 and 127 keep a failed folder change or exec apart from the expected 1, and
        // _exit skips the test framework's own exit handlers.
        if (::fchdir(fd) != 0) ::_exit(126);
        ::execl("./tarnwick", "./tarnwick", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::ifstream in(outputPath);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_NE(output.find("caption: Tarnwick - Error"), std::string::npos) << output;
    // Error code 36 is ENAMETOOLONG on Linux.
    EXPECT_NE(output.find("text: Exiting. Failed to program path. ERROR:  Failed with error code 36: "),
              std::string::npos)
        << output;
    // Nothing was logged: no log file beside the copy.
    EXPECT_NE(::faccessat(fd, "Tarnwick.log", F_OK, 0), 0);
    // The deep folder goes with the fresh descriptor-based rm of coreutils.
    ::close(fd);
    test::Run({"rm", "-rf", base / name});
}

}  // namespace
}  // namespace tarnwick
