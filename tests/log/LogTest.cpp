// The log file and pane: levels, prefixes, line ends, the start lines, the
// fallback place, and lines of many threads kept apart.
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdarg>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "log/Log.h"
#include "tests/support/Commands.h"

using namespace tarnwick;
using tarnwick::test::TempDir;

namespace {

// Drives the log through InitLog, LogWrite and LogText, then compares its two outputs: the file,
// read back from disk, and the lines handed to the pane callback. SplitCrLf and WithoutPrefix
// reduce both to bare text, since the time in the prefix differs from run to run. The log's
// settings are process-wide variables, so a test sets them before InitLog and the fixture's
// TearDown puts them back. The formatting functions are also tested directly, without the fixture.
std::vector<std::string> SplitCrLf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0, end;
    // A lone LF does not split, and an empty line is kept: "a\r\n\r\n" gives "a" and "". An
    // unended rest is not returned, only reported by the check below.
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    EXPECT_EQ(start, text.size()) << "text after the last CR LF";
    return lines;
}

// Also checks the prefix: "0.00s - Ready..." gives "Ready...", while a line without seconds to two
// decimals fails the test.
std::string WithoutPrefix(const std::string& line) {
    static const std::regex prefix(R"(^\d+\.\d\ds - )");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, prefix)) << line;
    return m.suffix();
}

class LogTest : public ::testing::Test {
protected:
    TempDir dir;
    // Holds pane lines with their prefix, in the order they arrived. Start does not empty it.
    std::vector<std::string> pane;

    void Start(int level, bool debug) {
        programFolder = dir.Path();
        fileLogLevel = level;
        debugMode = debug;
        // No pane is set while InitLog runs, so the start lines reach only the file and the tests
        // can count their own lines in the pane.
        SetLogPane({});
        auto problem = InitLog();
        EXPECT_FALSE(problem) << *problem;
        // The vector has no lock, so the test with many threads relies on the log calling this for
        // one line at a time.
        SetLogPane([this](const std::string& line) { pane.push_back(line); });
    }
    // The pane callback points into this fixture, so it must be dropped before the fixture is
    // destroyed. This runs after a failed ASSERT too.
    void TearDown() override {
        SetLogPane({});
        fileLogLevel = 0;
        debugMode = 0;
    }
    std::string File() const { return dir / "Tarnwick.log"; }
};

TEST_F(LogTest, NoOptionsWritesNoFileAndHidesDebugLines) {
    Start(0, false);
    LogWrite(LogWindow, "window");
    LogWrite(LogNormal, "normal");
    LogWrite(LogDebug, "debug");
    struct stat st;
    EXPECT_NE(stat(File().c_str(), &st), 0) << "no log file without -l or -d";
    ASSERT_EQ(pane.size(), 2u);
    EXPECT_EQ(WithoutPrefix(pane[0]), "window");
    EXPECT_EQ(WithoutPrefix(pane[1]), "normal");
}

TEST_F(LogTest, FileLevelsAndStartLines) {
    {
        std::ofstream old(File());
        old << "left by the last run\r\n";
    }
    Start(1, false);
    LogWrite(LogWindow, "window");
    LogWrite(LogNormal, "Ready...");
    LogWrite(LogDebug, "debug");
    auto lines = SplitCrLf(tarnwick::test::ReadTextFile(File()));
    ASSERT_EQ(lines.size(), 1u) << "-l empties the old file and keeps level 1 only";
    EXPECT_EQ(WithoutPrefix(lines[0]), "Ready...");

    pane.clear();
    // The second start must empty the file again: the six lines expected below are four start
    // lines and the two written here, with nothing left from level 1.
    Start(2, true);
    LogWrite(LogNormal, "Ready...");
    LogWrite(LogDebug, "traced");
    lines = SplitCrLf(tarnwick::test::ReadTextFile(File()));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(WithoutPrefix(lines[0]), "DEBUG: Starting...  Tarnwick v1.3.1002");
    // rfind with position 0 is a "starts with" test; the command line itself depends on how the
    // tests were run.
    EXPECT_EQ(WithoutPrefix(lines[1]).rfind("DEBUG: Command line: ", 0), 0u);
    EXPECT_EQ(WithoutPrefix(lines[2]), "DEBUG: Program Path: " + dir.Path());
    EXPECT_TRUE(std::regex_match(WithoutPrefix(lines[3]),
                                 std::regex(R"(DEBUG: Date: \d\d/\d\d/\d\d \d\d:\d\d:\d\d)")))
        << lines[3];
    EXPECT_EQ(WithoutPrefix(lines[4]), "Ready...");
    EXPECT_EQ(WithoutPrefix(lines[5]), "DEBUG: traced");
    // The pane shows debug lines in debug mode, without the DEBUG mark.
    ASSERT_EQ(pane.size(), 2u);
    EXPECT_EQ(WithoutPrefix(pane[1]), "traced");
}

// A final LF becomes CR LF, but a text that already holds a CR LF is written as it stands. That
// case ends in a bare LF, so the whole file is compared instead of being split.
TEST_F(LogTest, LineEnds) {
    Start(1, false);
    struct {
        const char* text;
        const char* inFile;
    } cases[] = {
        {"plain", "plain\r\n"},
        {"ends in LF\n", "ends in LF\r\n"},
        {"has CR LF\r\nand ends in LF\n", "has CR LF\r\nand ends in LF\n"},
        {"", "\r\n"},
    };
    for (const auto& c : cases) LogText(LogNormal, c.text);
    std::string file = tarnwick::test::ReadTextFile(File());
    std::string expected;
    for (const auto& c : cases) expected += c.inFile;
    // Only a prefix at the start of the file or after an LF is removed, and $1 puts that LF back.
    std::string withoutPrefixes = std::regex_replace(file, std::regex(R"((^|\n)\d+\.\d\ds - )"), "$1");
    EXPECT_EQ(withoutPrefixes, expected);
}

TEST_F(LogTest, FinishedTextIsNotExpandedAndLongTextIsCut) {
    Start(1, false);
    LogText(LogNormal, "100% of %s %n");
    LogText(LogNormal, std::string(5000, 'x'));
    auto lines = SplitCrLf(tarnwick::test::ReadTextFile(File()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(WithoutPrefix(lines[0]), "100% of %s %n");
    // The cut leaves 1023 characters after the prefix, and the line still gets its CR LF.
    EXPECT_EQ(WithoutPrefix(lines[1]), std::string(1023, 'x'));
}

// A path or name with control characters in it cannot end the line or make
// one up: what the arguments bring is escaped, the format's own line ends
// and tabs stay, and a text made Printable before is not escaped again.
TEST_F(LogTest, ArgumentsCannotBreakTheLine) {
    Start(1, false);
    const std::string forged = "/tmp/a.img\r\n0.00s - Write Completed.\x1b[2J";
    LogWrite(LogNormal, "Writing image %s to %s (Disk %u)", forged.c_str(), "Stick\tX", 3u);
    LogWrite(LogNormal, "Drive %s:\r\n\tMD5: %s", Printable("a\nb\\c").c_str(), "AB");
    // Level 1 without debug mode drops this line from both file and pane, so the counts below
    // leave it out; its text is checked at the end.
    LogText(LogDebug, FormatSystemError(5, "/tmp/x\ny"));
    const std::string file = tarnwick::test::ReadTextFile(File());
    auto lines = SplitCrLf(file);
    // Three lines from two calls: the CR LF in the second format is real, and what follows it has
    // no prefix of its own.
    ASSERT_EQ(lines.size(), 3u) << file;
    EXPECT_EQ(WithoutPrefix(lines[0]),
              "Writing image /tmp/a.img\\r\\n0.00s - Write Completed.\\x1b[2J to Stick\\tX (Disk 3)");
    EXPECT_EQ(WithoutPrefix(lines[1]), "Drive a\\nb\\\\c:");
    EXPECT_EQ(lines[2], "\tMD5: AB");
    ASSERT_EQ(pane.size(), 2u);
    EXPECT_EQ(pane[0].find_first_of("\r\n\x1b"), std::string::npos) << pane[0];
    EXPECT_EQ(FormatSystemError(5, "/tmp/x\ny").rfind("ERROR: /tmp/x\\ny Failed with error code 5: ", 0), 0u);
}

// Every other conversion comes out as printf makes it.
std::string Shown(const char* format, ...) __attribute__((format(printf, 1, 2)));
// GCC takes the format attribute on a declaration but not in this place on a definition, hence the
// separate declaration above.
std::string Shown(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatShownV(MessageCapacity, format, args);
    va_end(args);
    return text;
}

TEST(FormatShown, ConversionsAsPrintfMakesThem) {
    const long long big = -1234567890123ll;
    const unsigned long long huge = 18446744073709551615ull;
    const size_t size = 4096;
    const double rate = 12.345;
    // The expected text comes from Format with the same arguments, so the two must agree on
    // padding, signs and bases.
    EXPECT_EQ(Shown("%d|%5d|%-5d|%05d|%+d|%%|%u|%x|%08x|%X|%o", -7, 42, 42, 42, 42, 7u, 255u, 0xBEEFu, 0xABCu, 8u),
              Format(MessageCapacity, "%d|%5d|%-5d|%05d|%+d|%%|%u|%x|%08x|%X|%o", -7, 42, 42, 42, 42, 7u, 255u,
                     0xBEEFu, 0xABCu, 8u));
    // A length modifier read wrongly could also upset the arguments after it. %hhu keeps the low
    // byte: 300 prints as 44.
    EXPECT_EQ(Shown("%lld|%llu|%llx|%lu|%ld|%zu|%hhu", big, huge, huge, 77ul, -77l, size, 300),
              Format(MessageCapacity, "%lld|%llu|%llx|%lu|%ld|%zu|%hhu", big, huge, huge, 77ul, -77l, size, 300));
    // Each * takes an int from the arguments first: 6 is the width for 9, and 3 cuts "abcdef" to
    // "abc".
    EXPECT_EQ(Shown("%.1f|%0.2f|%e|%g|%*d|%.*s|%c|%8s|%-4s|", rate, rate, rate, rate, 6, 9, 3, "abcdef", 'z', "r", "l"),
              Format(MessageCapacity, "%.1f|%0.2f|%e|%g|%*d|%.*s|%c|%8s|%-4s|", rate, rate, rate, rate, 6, 9, 3,
                     "abcdef", 'z', "r", "l"));
    // Precision counts the argument's own bytes; width the escaped text's.
    EXPECT_EQ(Shown("[%.3s][%6s]", "a\nbcd", "\t"), "[a\\nb][    \\t]");
    EXPECT_EQ(Shown("%s", std::string(2000, 'x').c_str()).size(), MessageCapacity - 1);
}

TEST_F(LogTest, LinesOfManyThreadsNeverMixAndKeepOneOrder) {
    Start(1, false);
    // The shape below reads the thread number as one digit, so Threads must stay at 10 or fewer.
    constexpr int Threads = 8, Lines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < Lines; ++i) LogWrite(LogNormal, "thread %d line %d of a fairly long text", t, i);
        });
    for (auto& thread : threads) thread.join();
    auto lines = SplitCrLf(tarnwick::test::ReadTextFile(File()));
    ASSERT_EQ(lines.size(), static_cast<size_t>(Threads * Lines));
    ASSERT_EQ(pane.size(), lines.size());
    // The line number due next from each thread. Threads may interleave freely, but each one's own
    // lines must count 0, 1, 2 and so on.
    std::vector<int> next(Threads, 0);
    static const std::regex shape(R"(thread (\d) line (\d+) of a fairly long text)");
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string text = WithoutPrefix(lines[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
        EXPECT_EQ(pane[i], lines[i]) << "the pane and the file keep the same order";
    }
}

TEST_F(LogTest, UnwritableProgramFolderMovesTheFileToAPrivatePlace) {
    // This folder is never created, so the log file cannot be made in it. Start is not used
    // because it treats a reported problem as a failure.
    programFolder = dir / "no-such-folder";
    fileLogLevel = 1;
    auto problem = InitLog();
    std::string path = LogFilePath();
    // Having no fallback place is accepted too, provided that file logging is switched off and the
    // reason is given.
    if (problem) {
        EXPECT_EQ(fileLogLevel, 0);
        EXPECT_NE(problem->find("Failed to create log file: "), std::string::npos);
        return;
    }
    EXPECT_EQ(path.rfind("/tmp", 0), std::string::npos) << path;
    // 13 is the length of "/Tarnwick.log"; cutting it off below leaves the folder.
    EXPECT_EQ(path.substr(path.size() - 13), "/Tarnwick.log");
    struct stat st;
    ASSERT_EQ(stat(path.substr(0, path.size() - 13).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << "never a world-writable folder";
    LogWrite(LogNormal, "Ready...");
    // The private place is the machine's one fallback: another test run as
    // root at the same time may write its own lines there too.
    auto lines = SplitCrLf(tarnwick::test::ReadTextFile(path));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return WithoutPrefix(line) == "Ready..."; }),
              1)
        << tarnwick::test::ReadTextFile(path);
}

// The log is opened once, by name, at start-up: a name swapped later for a
// link to another file, or for a pipe, is never followed, and a link or a
// hard link put there before the start is never opened or emptied.
TEST_F(LogTest, SwappedLogNameIsNeverFollowed) {
    const std::string victim = dir / "victim";
    {
        std::ofstream out(victim);
        out << "keep";
    }
    Start(1, false);
    LogWrite(LogNormal, "first");
    // An open file keeps its identity through a rename, so "second" must land in moved.log and not
    // in the link's target.
    ASSERT_EQ(rename(File().c_str(), (dir / "moved.log").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), File().c_str()), 0);
    LogWrite(LogNormal, "second");
    EXPECT_EQ(tarnwick::test::ReadTextFile(victim), "keep");
    auto lines = SplitCrLf(tarnwick::test::ReadTextFile(dir / "moved.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(WithoutPrefix(lines[1]), "second");

    ASSERT_EQ(unlink(File().c_str()), 0);
    // Opening a pipe for writing normally blocks until a reader comes, so a log that reopened its
    // file by name would hang on the next write.
    ASSERT_EQ(mkfifo(File().c_str(), 0600), 0);
    LogWrite(LogNormal, "third");  // returns: nothing waits on the pipe
    ASSERT_EQ(unlink(File().c_str()), 0);

    for (bool hard : {false, true}) {
        if (hard)
            ASSERT_EQ(link(victim.c_str(), File().c_str()), 0);
        else
            ASSERT_EQ(symlink(victim.c_str(), File().c_str()), 0);
        programFolder = dir.Path();
        fileLogLevel = 1;
        // The result is not checked: InitLog may find another place or give up, as long as it
        // leaves the linked name alone.
        auto problem = InitLog();
        EXPECT_NE(LogFilePath(), File()) << (hard ? "hard link" : "symbolic link");
        LogWrite(LogNormal, "fourth");
        // Still "keep" means the target was neither emptied by the start nor appended to by the
        // write.
        EXPECT_EQ(tarnwick::test::ReadTextFile(victim), "keep") << (hard ? "hard link" : "symbolic link");
        ASSERT_EQ(unlink(File().c_str()), 0);
        (void)problem;
    }
}

TEST(SystemError, WordingAndSystemText) {
    EXPECT_EQ(FormatSystemError(EACCES, "/dev/sdb"), "ERROR: /dev/sdb Failed with error code 13: Permission denied\r\n");
    // A null name counts as empty, which leaves two spaces after "ERROR:".
    EXPECT_EQ(FormatSystemError(ENXIO, nullptr), "ERROR:  Failed with error code 6: No such device or address\r\n");
    // The capacity includes the terminating null, so 20 leaves 19 characters.
    EXPECT_EQ(FormatSystemError(EACCES, "/dev/sdb", 20).size(), 19u);
}

}  // namespace
