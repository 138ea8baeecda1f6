// Images written straight from an http:// address: tarnwick-cli as a child
// process, real libcurl, real loop drives, and a small HTTP server of the
// test's own (image_server.py, on 127.0.0.1) that serves ranges and breaks,
// stalls, refuses or changes files where a test asks it to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/remote/ImageServer.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick {
namespace {

using test::LoopDevice;
using test::ImageServer;
using test::TempDir;

constexpr uint64_t MiB = 1 << 20;

struct Outcome {
    int status = -1;
    std::string out;  // standard output and error together
};

class RemoteWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<ImageServer>(served.Path());
        ASSERT_TRUE(server->Ok());
    }

    std::unique_ptr<LoopDevice> Stick(uint64_t size = 16 * MiB) {
        auto stick = std::make_unique<LoopDevice>(size);
        stick->Fill(0xAA);
        return stick;
    }
    // An image whose every MiB differs from the others and from the 0xAA fill.
    std::vector<unsigned char> MakeImage(const std::string& name, size_t size) {
        std::vector<unsigned char> image(size);
        uint32_t state = 12345;
        for (size_t i = 0; i < size; ++i) {
            // Half of every MiB compresses, half does not: a drop at 40 % of
            // the compressed file falls well inside the image.
            if (i % MiB < MiB / 2) {
                state = state * 1103515245u + 12345u;
                image[i] = static_cast<unsigned char>(state >> 24);
            } else {
                image[i] = static_cast<unsigned char>((i / MiB) + 1);
            }
        }
        WriteFile(name, std::string(image.begin(), image.end()));
        return image;
    }
    void WriteFile(const std::string& name, const std::string& bytes) {
        std::ofstream(served / name, std::ios::binary) << bytes;
    }
    void Rules(const std::string& json) { WriteFile("_rules.json", json); }
    uint64_t SizeOf(const std::string& name) {
        std::ifstream file(served / name, std::ios::binary | std::ios::ate);
        return static_cast<uint64_t>(file.tellg());
    }
    std::vector<std::string> Requests(const std::string& name) { return server->Requests(name); }
    std::string Sha256(const std::string& path) {
        const std::string line = test::RunOrFail({"sha256sum", path});
        return line.substr(0, 64);
    }

    // tarnwick-cli with its output on one pipe, no input, its cache in the
    // test's folder, the drives named.
    // `seen` is called with the output so far after every piece of it.
    Outcome Cli(const std::vector<std::string>& arguments, const std::vector<const LoopDevice*>& sticks,
                const std::vector<std::string>& environment = {},
                const std::function<void(const std::string&, pid_t)>& seen = {}) {
        std::string drives;
        for (const LoopDevice* stick : sticks) drives += (drives.empty() ? "" : ":") + stick->Path();
        int out[2];
        if (pipe(out) != 0) return {};
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            int none = open("/dev/null", O_RDONLY);
            dup2(none, 0);
            setenv("TARNWICK_TEST_DRIVES", drives.c_str(), 1);
            setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
            setenv("no_proxy", "127.0.0.1", 1);
            for (const std::string& variable : environment) putenv(const_cast<char*>(variable.c_str()));
            std::vector<char*> argv{const_cast<char*>(TARNWICK_CLI)};
            for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            for (const LoopDevice* stick : sticks) argv.push_back(const_cast<char*>(stick->Path().c_str()));
            argv.push_back(nullptr);
            execv(TARNWICK_CLI, argv.data());
            _exit(127);
        }
        close(out[1]);
        Outcome outcome;
        char buffer[4096];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
            outcome.out.append(buffer, static_cast<size_t>(n));
            if (seen) seen(outcome.out, pid);
        }
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return outcome;
    }

    static std::vector<unsigned char> Read(const LoopDevice& stick, size_t length) {
        return test::ReadAllDirect(stick.Path(), length);
    }
    static std::vector<unsigned char> Bytes(const std::vector<unsigned char>& from, size_t offset, size_t length) {
        return {from.begin() + static_cast<long>(offset), from.begin() + static_cast<long>(offset + length)};
    }

    TempDir served;
    TempDir cache;
    std::unique_ptr<ImageServer> server;
};

TEST_F(RemoteWriteTest, EveryKindFromItsAddressToTwoDrivesDownloadedOnce) {
    TARNWICK_REQUIRE_LOOP();
    const auto image = MakeImage("disk.img", 12 * MiB + 512);
    auto first = Stick(), second = Stick();
    struct Case {
        const char* name;
        std::vector<std::string> make;  // the command that makes it from disk.img
    };
    const Case cases[] = {
        {"disk.img", {}},
        {"disk.img.xz", {"xz", "-k", "-T2", "--block-size=2MiB", "-f", served / "disk.img"}},
        {"disk.img.zst", {"zstd", "-q", "-k", "-f", served / "disk.img"}},
        {"disk.img.gz", {"gzip", "-k", "-f", served / "disk.img"}},
        {"disk.zip", {"zip", "-q", "-j", served / "disk.zip", served / "disk.img"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.make.empty()) test::RunOrFail(c.make);
        first->Fill(0xAA);
        second->Fill(0xAA);
        const Outcome outcome = Cli({"write", "--yes", server->Url(c.name)}, {first.get(), second.get()});
        ASSERT_EQ(outcome.status, 0) << outcome.out;
        EXPECT_EQ(Read(*first, image.size()), image);
        EXPECT_EQ(Read(*second, image.size()), image);
        // The rest of the drive is left as it was.
        const auto tail = Read(*first, 16 * MiB);
        EXPECT_TRUE(std::all_of(tail.begin() + static_cast<long>(image.size()) + 4096, tail.end(),
                                [](unsigned char b) { return b == 0xAA; }));
        EXPECT_EQ(Requests(c.name).size(), 1u) << outcome.out;
        EXPECT_NE(outcome.out.find("SHA-256 " + Sha256(served / c.name)), std::string::npos) << outcome.out;
    }
    // The zip was said once to go through the cache first.
    EXPECT_EQ(Requests("disk.zip").size(), 1u);
}

TEST_F(RemoteWriteTest, BlockMapBesideTheAddressIsUsed) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("bmaptool")) GTEST_SKIP() << "needs bmaptool";
    // A sparse image with data in two places; its map names exactly those.
    const std::string raw = served / "sparse.img";
    test::RunOrFail({"truncate", "-s", std::to_string(12 * MiB), raw});
    std::vector<unsigned char> data(3 * MiB);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 % 253 + 1);
    {
        std::fstream file(raw, std::ios::binary | std::ios::in | std::ios::out);
        file.write(reinterpret_cast<const char*>(data.data()), MiB / 2);
        file.seekp(static_cast<long>(6 * MiB));
        file.write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
    }
    test::RunOrFail({"bmaptool", "create", "-o", served / "sparse.img.bmap", raw});
    test::RunOrFail({"xz", "-k", "-f", raw});
    auto first = Stick(), second = Stick();

    const Outcome outcome = Cli({"write", "--yes", server->Url("sparse.img.xz")}, {first.get(), second.get()});
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_NE(outcome.out.find("Using block map " + server->Url("sparse.img.bmap")), std::string::npos)
        << outcome.out;
    for (const LoopDevice* stick : {first.get(), second.get()}) {
        const auto drive = Read(*stick, 16 * MiB);
        EXPECT_EQ(Bytes(drive, 0, MiB / 2), Bytes(data, 0, MiB / 2));
        EXPECT_EQ(Bytes(drive, 6 * MiB, data.size()), data);
        // Outside the mapped ranges the drive keeps its bytes.
        EXPECT_EQ(drive[MiB], 0xAA);
        EXPECT_EQ(drive[3 * MiB], 0xAA);
        EXPECT_EQ(drive[10 * MiB], 0xAA);
    }
    EXPECT_EQ(Requests("sparse.img.xz").size(), 1u);
    EXPECT_EQ(Requests("sparse.img.xz.bmap").size(), 1u);  // a 404 first, no error
}

TEST_F(RemoteWriteTest, BrokenOrStalledTransferIsResumedWithARange) {
    TARNWICK_REQUIRE_LOOP();
    const auto image = MakeImage("disk.img", 12 * MiB);
    test::RunOrFail({"xz", "-k", "-f", served / "disk.img"});
    const uint64_t at = SizeOf("disk.img.xz") * 4 / 10;
    auto first = Stick(), second = Stick();
    for (const char* fault : {"drop_after", "stall_after"}) {
        SCOPED_TRACE(fault);
        first->Fill(0xAA);
        second->Fill(0xAA);
        std::remove((served / "_requests.log").c_str());
        ImageServer fresh(served.Path());  // another address: nothing cached
        Rules("{\"disk.img.xz\": {\"" + std::string(fault) + "\": " + std::to_string(at) + "}}");
        const Outcome outcome = Cli({"write", "--yes", fresh.Url("disk.img.xz")}, {first.get(), second.get()},
                                    {"TARNWICK_DOWNLOAD_STALL=2"});
        ASSERT_EQ(outcome.status, 0) << outcome.out;
        EXPECT_EQ(Read(*first, image.size()), image);
        EXPECT_EQ(Read(*second, image.size()), image);
        const std::vector<std::string> requests = fresh.Requests("disk.img.xz");
        ASSERT_EQ(requests.size(), 2u) << outcome.out;
        EXPECT_EQ(requests[0], "-");
        EXPECT_EQ(requests[1], "bytes=" + std::to_string(at) + "-");
        EXPECT_NE(outcome.out.find("resuming in 1 s"), std::string::npos) << outcome.out;
    }
}

// A resumed answer is taken only as the exact rest of the file: its range
// starts at the bytes received and ends at the file's end, of the length
// the first answer gave, and its body is that range. Anything else fails
// the run; no byte past the image reaches a drive.
TEST_F(RemoteWriteTest, ResumedAnswerMustBeTheExactRestOfTheFile) {
    TARNWICK_REQUIRE_LOOP();
    constexpr size_t Size = 1470000;
    const auto image = MakeImage("disk.img", Size);
    auto stick = Stick();
    struct Case {
        const char* what;
        std::string rules;  // for disk.img, which breaks once
        const char* said;   // in the failure; null for a good rest
    };
    const Case cases[] = {
        {"no size, empty range", R"("chunked": true, "drop_after": 800000, "content_range": "bytes 800000-0/0",
             "range_body": 0)", "Content-Range (bytes 800000-0/0) ends before it starts"},
        {"range past the end", R"("drop_after": 255922, "content_range": "bytes 255922-1470100/1470000",
             "range_body": 1214179)", "Content-Range (bytes 255922-1470100/1470000) does not end at the file's end"},
        {"another length", R"("drop_after": 255922, "content_range": "bytes 255922-1470100/1470101",
             "range_body": 1214179)", "gives the file another length than its first answer, 1470000 bytes"},
        {"body longer than its range", R"("drop_after": 255922, "range_body": 1214179)",
         "Content-Length (1214179) is not the size of its Content-Range (bytes 255922-1469999/1470000)"},
        {"no size, chunked body longer than its range", R"("chunked": true, "drop_after": 255922,
             "range_body": 1214179)", "the server sent more than the file's 1470000 bytes"},
        {"no size, the right rest", R"("chunked": true, "drop_after": 255922)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stick->Fill(0xAA);
        std::remove((served / "_requests.log").c_str());
        ImageServer fresh(served.Path());  // another address: nothing cached
        Rules("{\"disk.img\": {" + c.rules + "}}");
        const Outcome outcome = Cli({"write", "--yes", fresh.Url("disk.img")}, {stick.get()});
        EXPECT_EQ(fresh.Requests("disk.img").size(), 2u) << outcome.out;
        const auto drive = Read(*stick, 2 * MiB);
        EXPECT_NE(Bytes(drive, Size, 101), std::vector<unsigned char>(101, 0x55));
        if (!c.said) {
            ASSERT_EQ(outcome.status, 0) << outcome.out;
            EXPECT_EQ(Bytes(drive, 0, Size), image);
            continue;
        }
        EXPECT_EQ(outcome.status, 1) << outcome.out;
        EXPECT_NE(outcome.out.find("Download failed: " + fresh.Url("disk.img") + ": "), std::string::npos)
            << outcome.out;
        EXPECT_NE(outcome.out.find(c.said), std::string::npos) << outcome.out;
    }
}

// A Content-Length is one decimal number (or a list of that one number):
// two that differ, or one that is not a number, leave the body's end
// unknown, and the download is refused before a drive is written.
TEST_F(RemoteWriteTest, ContentLengthThatIsNotOneNumberIsRefused) {
    TARNWICK_REQUIRE_LOOP();
    const auto image = MakeImage("disk.img", 3 * MiB);
    auto stick = Stick();
    const auto before = Read(*stick, 16 * MiB);
    const std::string size = std::to_string(image.size());
    struct Case {
        std::string lengths;  // the Content-Length headers sent
        std::string said;     // in the failure; empty when written
    };
    const Case cases[] = {
        {"\"" + size + "\", \"3145729\"", "two Content-Lengths that differ (" + size + " and 3145729)"},
        {"\"1e6\"", "Content-Length (1e6) is not a number of bytes"},
        {"\"+5\"", "Content-Length (+5) is not a number of bytes"},
        {"\"\"", "Invalid Content-Length"},
        {"\"" + size + ", " + size + "\", \"" + size + "\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lengths);
        ImageServer fresh(served.Path());
        Rules("{\"disk.img\": {\"content_length\": [" + c.lengths + "]}}");
        const Outcome outcome = Cli({"write", "--yes", fresh.Url("disk.img")}, {stick.get()});
        if (c.said.empty()) {
            ASSERT_EQ(outcome.status, 0) << outcome.out;
            EXPECT_EQ(Read(*stick, image.size()), image);
            continue;
        }
        EXPECT_EQ(outcome.status, 1) << outcome.out;
        EXPECT_NE(outcome.out.find("Download failed: " + fresh.Url("disk.img") + ": "), std::string::npos)
            << outcome.out;
        EXPECT_NE(outcome.out.find(c.said), std::string::npos) << outcome.out;
        EXPECT_EQ(Read(*stick, 16 * MiB), before);
    }
}

// A name that says compressed over data that is not: written as its first
// bytes show, with a warning.
TEST_F(RemoteWriteTest, CompressedNameOverOtherDataIsWarnedOf) {
    TARNWICK_REQUIRE_LOOP();
    const auto image = MakeImage("disk.img", 3 * MiB);
    test::RunOrFail({"gzip", "-k", "-f", served / "disk.img"});
    test::RunOrFail({"cp", served / "disk.img", served / "raw.img.xz"});
    test::RunOrFail({"cp", served / "disk.img.gz", served / "gzip.img.zst"});
    auto stick = Stick();
    struct Case {
        const char* name;
        const char* said;
    };
    const Case cases[] = {
        {"raw.img.xz", "ends in .xz, but its data is not xz-compressed: it is written as it is."},
        {"gzip.img.zst", "ends in .zst, but its data is not zstd-compressed: it is read as gzip."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stick->Fill(0xAA);
        const Outcome outcome = Cli({"write", "--yes", server->Url(c.name)}, {stick.get()});
        ASSERT_EQ(outcome.status, 0) << outcome.out;
        EXPECT_NE(outcome.out.find("Warning: The name of " + server->Url(c.name) + " " + c.said), std::string::npos)
            << outcome.out;
        EXPECT_EQ(Read(*stick, image.size()), image);
    }
}

TEST_F(RemoteWriteTest, ServerThatCannotResumeFailsTheDrivesWithTheFirstBlockRestored) {
    TARNWICK_REQUIRE_LOOP();
    const auto image = MakeImage("disk.img", 12 * MiB);
    test::RunOrFail({"xz", "-k", "-f", served / "disk.img"});
    const std::string at = std::to_string(SizeOf("disk.img.xz") * 4 / 10);
    auto first = Stick(), second = Stick();
    struct Case {
        std::string rules;
        const char* reason;
    };
    const Case cases[] = {
        {"{\"disk.img.xz\": {\"drop_after\": " + at + ", \"no_ranges\": true}}", "does not accept ranges"},
        {"{\"disk.img.xz\": {\"drop_after\": " + at + ", \"etag_changes\": true}}", "changed while it was downloaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        first->Fill(0xAA);
        second->Fill(0xAA);
        ImageServer fresh(served.Path());
        Rules(c.rules);
        const Outcome outcome = Cli({"write", "--yes", fresh.Url("disk.img.xz")}, {first.get(), second.get()});
        EXPECT_EQ(outcome.status, 1) << outcome.out;
        EXPECT_NE(outcome.out.find("Download failed: " + fresh.Url("disk.img.xz") + ": "), std::string::npos)
            << outcome.out;
        EXPECT_NE(outcome.out.find(c.reason), std::string::npos) << outcome.out;
        for (const LoopDevice* stick : {first.get(), second.get()}) {
            const auto drive = Read(*stick, image.size());
            EXPECT_EQ(Bytes(drive, 0, MiB), Bytes(image, 0, MiB));  // put back, as after a failed read
            EXPECT_NE(drive, image);
        }
    }
}

TEST_F(RemoteWriteTest, FailedRequestIsToldBeforeAnythingIsWritten) {
    TARNWICK_REQUIRE_LOOP();
    MakeImage("disk.img", 4 * MiB);
    test::RunOrFail({"xz", "-k", "-f", served / "disk.img"});
    Rules("{\"broken.img.xz\": {\"status\": 500}}");
    auto stick = Stick();
    const auto before = Read(*stick, 16 * MiB);
    struct Case {
        const char* name;
        const char* said;
    };
    for (const Case& c : {Case{"missing.img.xz", "404 Not Found."}, Case{"broken.img.xz", "500 Internal Server Error."}}) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Cli({"write", "--yes", server->Url(c.name)}, {stick.get()});
        EXPECT_EQ(outcome.status, 1) << outcome.out;
        EXPECT_NE(outcome.out.find("Download failed: " + server->Url(c.name) + ": " + c.said), std::string::npos)
            << outcome.out;
        EXPECT_EQ(Read(*stick, 16 * MiB), before);
    }
}

// A password in the address would stand in the log and the process list:
// such an address is refused before anything is fetched or written.
TEST_F(RemoteWriteTest, AddressWithCredentialsIsRefused) {
    TARNWICK_REQUIRE_LOOP();
    MakeImage("disk.img", 4 * MiB);
    auto stick = Stick();
    const auto before = Read(*stick, 16 * MiB);
    std::string url = server->Url("disk.img");
    url.insert(url.find("//") + 2, "user:s3cret@");
    const Outcome outcome = Cli({"write", "--yes", url}, {stick.get()});
    EXPECT_NE(outcome.status, 0) << outcome.out;
    EXPECT_NE(outcome.out.find("carries a user name or password"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("s3cret"), std::string::npos) << outcome.out;
    EXPECT_TRUE(Requests("disk.img").empty()) << "nothing fetched";
    EXPECT_EQ(Read(*stick, 16 * MiB), before);
}

// The command line runs as root, whose ~/.netrc is no business of the
// address's server: its credentials go only with --netrc, and then only to
// the server named, never to another port a redirect leads to. Every
// request is looked at, the SHA256SUMS and the map beside the image too.
TEST_F(RemoteWriteTest, RootsNetrcGoesOnlyWithTheOptionAndNeverOnARedirect) {
    TARNWICK_REQUIRE_LOOP();
    const auto image = MakeImage("disk.img", 2 * MiB);
    TempDir elsewhere, home;
    std::ofstream(elsewhere / "disk.img", std::ios::binary) << test::ReadTextFile(served / "disk.img");
    std::ofstream(home / ".netrc") << "machine 127.0.0.1 login tarnwick password s3cret\n";
    chmod((home / ".netrc").c_str(), 0600);
    const std::string credentials = "Basic dGFybndpY2s6czNjcmV0";  // tarnwick:s3cret
    auto stick = Stick();
    struct Case {
        const char* what;
        bool netrc;
        const char* name;  // asked of the first server
        bool redirected;   // to the other server's disk.img
    };
    const Case cases[] = {
        {"without --netrc", false, "disk.img", false},
        {"with --netrc", true, "disk.img", false},
        {"without --netrc, redirected", false, "moved.img", true},
        {"with --netrc, redirected to another port", true, "moved.img", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const TempDir* folder : {&served, &elsewhere}) std::remove((*folder / "_authorizations.log").c_str());
        ImageServer first(served.Path()), other(elsewhere.Path());  // new addresses: nothing cached
        ASSERT_TRUE(first.Ok() && other.Ok());
        Rules("{\"moved.img\": {\"redirect\": \"" + other.Url("disk.img") + "\"}}");
        stick->Fill(0xAA);
        std::vector<std::string> arguments{"write", "--yes"};
        if (c.netrc) arguments.push_back("--netrc");
        arguments.push_back(first.Url(c.name));
        const Outcome outcome = Cli(arguments, {stick.get()}, {"HOME=" + home.Path()});
        ASSERT_EQ(outcome.status, 0) << outcome.out;
        EXPECT_EQ(Read(*stick, image.size()), image);
        const std::string asked = test::ReadTextFile(served / "_authorizations.log");
        const std::string redirectedTo = test::ReadTextFile(elsewhere / "_authorizations.log");
        EXPECT_EQ(first.Authorizations(c.name), std::vector<std::string>{c.netrc ? credentials : "-"}) << asked;
        // SHA256SUMS and the map beside the address: the same server, the same rule.
        for (const std::string& beside : {std::string("SHA256SUMS"), std::string(c.name) + ".bmap"})
            for (const std::string& value : first.Authorizations(beside))
                EXPECT_EQ(value, c.netrc ? credentials : "-") << beside << "\n" << asked;
        EXPECT_EQ(other.Authorizations("disk.img"), std::vector<std::string>(c.redirected ? 1 : 0, "-"))
            << redirectedTo;
        EXPECT_EQ(redirectedTo.find("Basic"), std::string::npos) << redirectedTo;
        if (!c.netrc) {
            EXPECT_EQ(asked.find("Basic"), std::string::npos) << asked;
        }
    }
}

// ~/.netrc read as it is written: the first entry of the address's host,
// else the default one; quoted words; a macro's lines are no entries.
TEST_F(RemoteWriteTest, NetrcEntryForTheHostIsFound) {
    TARNWICK_REQUIRE_LOOP();
    MakeImage("disk.img", MiB);
    TempDir home;
    auto stick = Stick();
    struct Case {
        const char* netrc;
        const char* sent;  // the Authorization header
    };
    const Case cases[] = {
        {"machine other.example login a password b\nmachine 127.0.0.1 login tarnwick password s3cret\n"
         "machine 127.0.0.1 login second password entry\n",
         "Basic dGFybndpY2s6czNjcmV0"},  // tarnwick:s3cret
        {"macdef init\nmachine 127.0.0.1 login macro password line\n\nmachine 127.0.0.1\n  login tarnwick\n"
         "  password s3cret\n",
         "Basic dGFybndpY2s6czNjcmV0"},
        {"machine 127.0.0.1 login \"tarn wick\" password \"s3\\\"cret\"\n", "Basic dGFybiB3aWNrOnMzImNyZXQ="},
        {"machine other.example login a password b\ndefault login anyone password any\n",
         "Basic YW55b25lOmFueQ=="},  // anyone:any
        {"machine other.example login a password b\n", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.netrc);
        std::ofstream(home / ".netrc") << c.netrc;
        std::remove((served / "_authorizations.log").c_str());
        ImageServer fresh(served.Path());
        const Outcome outcome = Cli({"write", "--yes", "--netrc", fresh.Url("disk.img")}, {stick.get()},
                                    {"HOME=" + home.Path()});
        ASSERT_EQ(outcome.status, 0) << outcome.out;
        EXPECT_EQ(fresh.Authorizations("disk.img"), std::vector<std::string>{c.sent});
    }
}

TEST_F(RemoteWriteTest, Sha256IsCheckedAsTheImageStreams) {
    TARNWICK_REQUIRE_LOOP();
    const auto image = MakeImage("disk.img", 6 * MiB + 512);
    test::RunOrFail({"zstd", "-q", "-k", "-f", served / "disk.img"});
    const std::string wrong(64, 'e');
    auto first = Stick(), second = Stick();
    struct Case {
        const char* what;
        std::string image;           // a URL or a file
        std::vector<std::string> options;
        std::string sums;            // SHA256SUMS beside the image, when not empty
        bool good;
        std::string said = {};       // in the output, when not empty
    };
    const std::string rawSum = Sha256(served / "disk.img"), zstSum = Sha256(served / "disk.img.zst");
    const Case cases[] = {
        {"wrong, address", server->Url("disk.img.zst"), {"--sha256", wrong}, "", false},
        {"right, address", server->Url("disk.img.zst"), {"--sha256", zstSum}, "", true},
        {"wrong, local raw file", served / "disk.img", {"--sha256", wrong}, "", false},
        {"right, local raw file", served / "disk.img", {"--sha256", rawSum}, "", true},
        {"wrong, SHA256SUMS beside the address", server->Url("disk.img"), {}, wrong + "  disk.img\n", false},
        {"right, SHA256SUMS beside the file", served / "disk.img.zst", {}, zstSum + " *disk.img.zst\n", true},
        {"wrong, SHA256SUMS naming the address's decoded name", server->Url("my%20disk.img"), {},
         wrong + "  my disk.img\n", false},
        {"SHA256SUMS not naming the address", server->Url("disk.img"), {}, wrong + "  other.img\n", true,
         "Note: " + server->Url("SHA256SUMS") + " does not name disk.img: the image's SHA-256 is not checked."},
    };
    test::RunOrFail({"cp", served / "disk.img", served / "my disk.img"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((served / "SHA256SUMS").c_str());
        if (!c.sums.empty()) WriteFile("SHA256SUMS", c.sums);
        first->Fill(0xAA);
        second->Fill(0xAA);
        std::vector<std::string> arguments{"write", "--yes"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(c.image);
        const Outcome outcome = Cli(arguments, {first.get(), second.get()});
        if (!c.said.empty()) {
            EXPECT_NE(outcome.out.find(c.said), std::string::npos) << outcome.out;
        }
        if (c.good) {
            ASSERT_EQ(outcome.status, 0) << outcome.out;
            EXPECT_NE(outcome.out.find("Verify"), std::string::npos) << outcome.out;
            EXPECT_EQ(Read(*first, image.size()), image);
            EXPECT_EQ(Read(*second, image.size()), image);
            continue;
        }
        EXPECT_EQ(outcome.status, 1) << outcome.out;
        EXPECT_NE(outcome.out.find("Image checksum does not match: "), std::string::npos) << outcome.out;
        // Written as it streamed: the first MiB keeps the zeros put there first.
        for (const LoopDevice* stick : {first.get(), second.get()}) {
            const auto start = Read(*stick, MiB);
            EXPECT_TRUE(std::all_of(start.begin(), start.end(), [](unsigned char b) { return b == 0; }));
        }
    }
}

// A downloaded image is kept in the cache and written from there while a
// conditional request says it has not changed; a changed file is fetched
// again. A wrong SHA-256 against the kept copy is told before anything is
// written.
TEST_F(RemoteWriteTest, UnchangedImageIsWrittenFromTheCache) {
    TARNWICK_REQUIRE_LOOP();
    const auto image = MakeImage("disk.img", 5 * MiB);
    test::RunOrFail({"gzip", "-k", "-f", served / "disk.img"});
    auto stick = Stick();
    const std::string url = server->Url("disk.img.gz");

    ASSERT_EQ(Cli({"write", "--yes", url}, {stick.get()}).status, 0);
    stick->Fill(0xAA);
    const Outcome again = Cli({"write", "--yes", url}, {stick.get()});
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("has not changed on the server: it is written from its copy in the cache"),
              std::string::npos) << again.out;
    EXPECT_EQ(Read(*stick, image.size()), image);
    EXPECT_EQ(Requests("disk.img.gz"), (std::vector<std::string>{"-", "- conditional"}));

    const auto before = Read(*stick, 16 * MiB);
    const Outcome wrong = Cli({"write", "--yes", "--sha256", std::string(64, '0'), url}, {stick.get()});
    EXPECT_EQ(wrong.status, 1) << wrong.out;
    EXPECT_NE(wrong.out.find("Image checksum does not match: "), std::string::npos) << wrong.out;
    EXPECT_EQ(Read(*stick, 16 * MiB), before);

    // The file changes on the server: downloaded again, the new one written.
    const auto changed = MakeImage("disk.img", 3 * MiB);
    test::RunOrFail({"gzip", "-k", "-f", served / "disk.img"});
    test::RunOrFail({"touch", "-d", "+1 hour", served / "disk.img.gz"});
    stick->Fill(0xAA);
    const Outcome fetched = Cli({"write", "--yes", url}, {stick.get()});
    ASSERT_EQ(fetched.status, 0) << fetched.out;
    EXPECT_EQ(fetched.out.find("from its copy in the cache"), std::string::npos) << fetched.out;
    EXPECT_EQ(Read(*stick, changed.size()), changed);
    EXPECT_EQ(Requests("disk.img.gz").size(), 4u);
}

// https against the test's own certificate authority, given as libcurl's
// bundle; without it the server's certificate does not verify and the run
// is refused before anything is written.
TEST_F(RemoteWriteTest, HttpsWithTheTestsAuthorityAndARefusalWithout) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("openssl")) GTEST_SKIP() << "needs openssl";
    TempDir keys;
    test::RunOrFail({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                     "/CN=Tarnwick test authority", "-keyout", keys / "ca.key", "-out", keys / "ca.pem"});
    test::RunOrFail({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                     keys / "server.key", "-out", keys / "server.csr"});
    std::ofstream(keys / "names.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    test::RunOrFail({"openssl", "x509", "-req", "-in", keys / "server.csr", "-CA", keys / "ca.pem", "-CAkey",
                     keys / "ca.key", "-CAcreateserial", "-days", "2", "-extfile", keys / "names.ext", "-out",
                     keys / "server.pem"});
    std::ofstream(keys / "both.pem") << test::ReadTextFile(keys / "server.pem") << test::ReadTextFile(keys / "server.key");
    ImageServer secure(served.Path(), keys / "both.pem");
    ASSERT_TRUE(secure.Ok());
    const auto image = MakeImage("disk.img", 3 * MiB + 512);
    test::RunOrFail({"xz", "-k", "-f", served / "disk.img"});
    auto stick = Stick();
    const auto before = Read(*stick, 16 * MiB);

    const Outcome refused = Cli({"write", "--yes", secure.Url("disk.img.xz")}, {stick.get()});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find("Download failed: " + secure.Url("disk.img.xz") + ": "), std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("certificate"), std::string::npos) << refused.out;
    EXPECT_EQ(Read(*stick, 16 * MiB), before);

    const std::string bundle = "CURL_CA_BUNDLE=" + keys / "ca.pem";
    const Outcome written = Cli({"write", "--yes", secure.Url("disk.img.xz", "localhost")}, {stick.get()}, {bundle});
    ASSERT_EQ(written.status, 0) << written.out;
    EXPECT_EQ(Read(*stick, image.size()), image);
}

// Ctrl-C while the server has stopped sending (and would not be called
// stalled for an hour), once the drives have taken every byte it sent: the
// run ends at once as an abort, each drive's first MiB put back. Held up by
// the download, the drives' lines showed its progress.
TEST_F(RemoteWriteTest, AbortDuringAStalledDownloadEndsTheRun) {
    TARNWICK_REQUIRE_LOOP();
    const auto image = MakeImage("disk.img", 12 * MiB);
    test::RunOrFail({"xz", "-k", "-f", "--block-size=1MiB", served / "disk.img"});
    Rules("{\"disk.img.xz\": {\"stall_after\": " + std::to_string(SizeOf("disk.img.xz") / 2) + "}}");
    auto first = Stick(), second = Stick();
    bool signalled = false;
    const Outcome outcome = Cli(
        {"write", "--yes", "--interval", "1", server->Url("disk.img.xz")}, {first.get(), second.get()},
        {"TARNWICK_DOWNLOAD_STALL=3600"}, [&](const std::string& out, pid_t pid) {
            // The same progress twice after the server stalled: the decoder
            // waits for the download.
            std::vector<std::string> progress;
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("Disk 0 (", 0) == 0 && line.find("Write Progress:") != std::string::npos)
                    progress.push_back(line.substr(0, line.find(" (", 8)));
            const bool stalled = access((served / "_stalled").c_str(), F_OK) == 0;
            if (!signalled && stalled && progress.size() >= 2 && progress.back() == progress[progress.size() - 2])
                signalled = kill(pid, SIGINT) == 0;
        });
    EXPECT_TRUE(signalled) << outcome.out;
    EXPECT_EQ(outcome.status, 1) << outcome.out;
    EXPECT_NE(outcome.out.find("aborted by user"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find(" MB/sec), downloading 50.0% at "), std::string::npos) << outcome.out;
    for (const LoopDevice* stick : {first.get(), second.get()})
        EXPECT_EQ(Bytes(Read(*stick, MiB), 0, MiB), Bytes(image, 0, MiB));
}

}  // namespace
}  // namespace tarnwick
