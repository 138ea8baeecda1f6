// Stations sharing one record in a PostgreSQL server the test starts (a Unix
// socket in a temporary folder), each station a tarnwick-cli child process
// with loop sticks of its own. Two loop devices over one file are one stick
// at two stations: its serial is the file behind it. The table is read with
// psql. Last, a test tree that puts a loop stick behind a USB hub gives the
// drive a port, and a slot file names it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cli/StationDatabase.h"
#include "tests/cli/PgServer.h"
#include "tests/cli/StationFixture.h"
#include "tests/drives/SysTree.h"

namespace tarnwick {
namespace {

using test::PgServer;

class StationDatabaseTest : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        if (IsSkipped()) return;
        REQUIRE_POSTGRES();
        TARNWICK_REQUIRE_LOOP();
    }
    // The station's spool files in its state folder.
    std::vector<std::string> Spools() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(state.Path()))
            if (entry.path().filename().string().rfind("spool-", 0) == 0) found.push_back(entry.path());
        return found;
    }
    std::vector<std::string> Environment() const { return {"STATE_DIRECTORY=" + state.Path()}; }
    TempDir state;
};

// A stick written at A and then plugged in at B is skipped at B; one stick
// plugged in at both at once (held past 8 MiB by its FUSE file while
// written) is written by exactly one, the other skipping it while the first
// writes. Every row is in the table with its station.
TEST_F(StationDatabaseTest, TwoStationsWriteEachSerialOnce) {
    REQUIRE_FUSE();
    PgServer server;
    ASSERT_TRUE(server.Ok()) << server.Output();
    const auto paths = FreeLoopPaths(4);
    ASSERT_EQ(paths.size(), 4u);
    const std::string imagePath = Image(12 * MiB);
    test::FaultyFile shared(16 * MiB, {"--hold-from", std::to_string(8 * MiB)});
    ASSERT_TRUE(shared.Ready());
    Stick firstAtA(paths[0], 16 * MiB, folder / "first");
    Stick firstAtB(paths[1], firstAtA.File());
    Stick sharedAtA(paths[2], shared.Path());
    Stick sharedAtB(paths[3], shared.Path());

    const std::vector<std::string> common{"--yes", "--database", server.Conninfo(), imagePath};
    auto arguments = [&](const char* station) {
        std::vector<std::string> a{"--station", station};
        a.insert(a.end(), common.begin(), common.end());
        return a;
    };
    StationRun a(arguments("A"), paths[0] + ":" + paths[2], false, Environment());
    StationRun b(arguments("B"), paths[1] + ":" + paths[3], false, Environment());
    test::ReleaseAtExit release({&shared});
    ASSERT_TRUE(a.WaitFor("Station ready")) << a.Seen();
    ASSERT_TRUE(b.WaitFor("Station ready")) << b.Seen();
    EXPECT_NE(a.Seen().find("Image SHA-256 "), std::string::npos) << a.Seen();

    firstAtA.Plug();
    ASSERT_TRUE(a.WaitFor("1 copies done")) << a.Seen();
    firstAtA.Pull();
    firstAtB.Plug();
    ASSERT_TRUE(b.WaitFor("Skipped, already written at station A on ")) << b.Seen();
    EXPECT_TRUE(b.WaitFor("0 copies done, 0 failed, 0 running")) << b.Seen();

    sharedAtA.Plug();
    sharedAtB.Plug();
    ASSERT_TRUE(shared.Held()) << a.Seen() << b.Seen();
    const auto skippedAt = [&](StationRun& run) { return run.Seen().find("Skipped, being written at station") != std::string::npos; };
    ASSERT_TRUE(test::WaitFor([&] { return skippedAt(a) || skippedAt(b); }, 60)) << a.Seen() << b.Seen();
    StationRun& writer = skippedAt(a) ? b : a;
    const std::string writerName = &writer == &a ? "A" : "B";
    shared.Release();
    ASSERT_TRUE(writer.WaitFor(&writer == &a ? "2 copies done" : "1 copies done")) << writer.Seen();
    for (StationRun* run : {&a, &b}) {
        run->Signal(SIGTERM);
        EXPECT_EQ(run->Wait(), 1) << run->Seen();  // stopped
    }
    EXPECT_TRUE(test::ReadAllDirect(shared.Path(), image.size()) == image);

    EXPECT_EQ(server.Query("SELECT version FROM tarnwick_schema"), "2\n");
    const std::string sha = test::RunOrFail({"sha256sum", imagePath}).substr(0, 64);
    const std::string rows = server.Query(
        "SELECT station, serial = '" + firstAtA.File() + "', result, status, image_sha256 = '" + sha +
        "' FROM tarnwick_copies ORDER BY serial = '" + firstAtA.File() + "' DESC, result, id");
    const std::string other = writerName == "A" ? "B" : "A";
    EXPECT_EQ(rows.substr(0, rows.find("already written at station A on ")),
              "A|t|Done||t\nB|t|Skipped|")
        << rows;
    EXPECT_NE(rows.find("\n" + writerName + "|f|Done||t\n" + other + "|f|Skipped|being written at station " +
                        writerName + "|t\n"),
              std::string::npos)
        << rows;
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 4) << rows;
    EXPECT_EQ(server.Query("SELECT count(*) FROM tarnwick_claims"), "0\n") << "every claim released with its row";
}

// The server stopped while a stick is written: the stick is written, its row
// spooled, and so is the row of a stick plugged in meanwhile (checked
// against the station's own record, as it says); the loss is told once.
// Started again, the server gets both rows, once. The spool put back as a
// crash between sending and removing it would leave it: no row twice.
TEST_F(StationDatabaseTest, RowsWaitInTheSpoolWhileTheServerIsDown) {
    REQUIRE_FUSE();
    PgServer server;
    ASSERT_TRUE(server.Ok()) << server.Output();
    const auto paths = FreeLoopPaths(2);
    ASSERT_EQ(paths.size(), 2u);
    const std::string imagePath = Image(12 * MiB);
    test::FaultyFile held(16 * MiB, {"--hold-from", std::to_string(8 * MiB)});
    ASSERT_TRUE(held.Ready());
    Stick first(paths[0], held.Path());
    Stick second(paths[1], 16 * MiB, folder / "second");
    const std::vector<std::string> arguments{"--yes", "--station", "S", "--database", server.Conninfo(),
                                             "--report", folder / "record.csv", imagePath};

    StationRun run(arguments, Joined(paths), false, Environment());
    test::ReleaseAtExit release({&held});
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    first.Plug();
    ASSERT_TRUE(held.Held()) << run.Seen();
    ASSERT_TRUE(server.Stop());
    held.Release();
    ASSERT_TRUE(run.WaitFor("1 copies done")) << run.Seen();
    EXPECT_TRUE(run.WaitFor("Database unreachable (")) << run.Seen();
    second.Plug();
    ASSERT_TRUE(run.WaitFor("2 copies done")) << run.Seen();
    EXPECT_NE(run.Seen().find("the database is unreachable: checked against this station's own record only."),
              std::string::npos)
        << run.Seen();
    const auto spools = Spools();
    ASSERT_EQ(spools.size(), 1u);
    const std::string spooled = test::ReadTextFile(spools[0]);
    EXPECT_EQ(std::count(spooled.begin(), spooled.end(), '\n'), 2) << spooled;

    ASSERT_TRUE(server.Start()) << server.Output();
    ASSERT_TRUE(run.WaitFor("Database reachable again: 2 waiting rows sent.")) << run.Seen();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 1) << run.Seen();
    const std::string seen = run.Seen();
    size_t said = 0;
    for (size_t at = seen.find("Database unreachable ("); at != std::string::npos; at = seen.find("Database unreachable (", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << seen;
    EXPECT_TRUE(Spools().empty());
    EXPECT_TRUE(Holds(second));
    EXPECT_TRUE(test::ReadAllDirect(held.Path(), image.size()) == image);
    const std::string query = "SELECT serial, result, station FROM tarnwick_copies ORDER BY id";
    const std::string expected = held.Path() + "|Done|S\n" + second.File() + "|Done|S\n";
    ASSERT_EQ(server.Query(query), expected);

    {
        std::ofstream out(spools[0]);
        out << spooled;
    }
    first.Pull();
    second.Pull();
    StationRun again(arguments, Joined(paths), false, Environment());
    ASSERT_TRUE(again.WaitFor("Station ready")) << again.Seen();
    EXPECT_NE(again.Seen().find("Database: 2 rows from the spool sent."), std::string::npos) << again.Seen();
    again.Signal(SIGTERM);
    again.Wait();
    EXPECT_EQ(server.Query(query), expected) << "no row twice";
    EXPECT_TRUE(Spools().empty());
}

// The station's backend stopped (SIGSTOP) while a stick is written (held by
// its FUSE file): Ctrl-C still ends the station, whether it comes while the
// claim of another stick plugged in waits on the database or before the
// held stick's row is committed, and that row waits in the spool. Ten
// seconds is a bound for waiting only, far past what the station needs.
TEST_F(StationDatabaseTest, CtrlCEndsTheStationWhileItsDatabaseDoesNotAnswer) {
    REQUIRE_FUSE();
    for (const bool claimWaits : {true, false}) {
        SCOPED_TRACE(claimWaits ? "a claim waits" : "a commit waits");
        PgServer server;
        ASSERT_TRUE(server.Ok()) << server.Output();
        const auto paths = FreeLoopPaths(2);
        ASSERT_EQ(paths.size(), 2u);
        const std::string imagePath = Image(12 * MiB);
        test::FaultyFile held(16 * MiB, {"--hold-from", std::to_string(8 * MiB)});
        ASSERT_TRUE(held.Ready());
        Stick first(paths[0], held.Path());
        Stick second(paths[1], 16 * MiB, folder / "second");

        StationRun run({"-d", "--yes", "--station", "S", "--database", server.Conninfo(), imagePath}, Joined(paths),
                       false, Environment());
        test::ReleaseAtExit release({&held});
        ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
        first.Plug();
        ASSERT_TRUE(held.Held()) << run.Seen();
        const std::string backend =
            server.Query("SELECT pid FROM pg_stat_activity WHERE application_name = 'tarnwick-station'");
        ASSERT_FALSE(backend.empty());
        const pid_t pid = std::stoi(backend);
        ASSERT_EQ(backend, std::to_string(pid) + "\n") << "one connection";
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        struct Resume {
            pid_t pid;
            ~Resume() { kill(pid, SIGCONT); }
        } resume{pid};

        if (claimWaits) {
            const std::string looked = "Drives looked at";
            const std::string before = run.Seen();
            int times = 1;
            for (size_t at = before.find(looked); at != std::string::npos; at = before.find(looked, at + 1)) ++times;
            second.Plug();
            ASSERT_TRUE(run.WaitFor(looked, times)) << run.Seen();
        }
        run.Signal(SIGINT);
        held.Release();
        ASSERT_TRUE(run.EndsWithin(10)) << "Ctrl-C not heard: " << run.Seen();
        EXPECT_EQ(run.Wait(), 1) << run.Seen();
        EXPECT_NE(run.Seen().find("Station stopped: 0 copies done, 0 failed, 1 aborted, 0 running"), std::string::npos)
            << run.Seen();
        EXPECT_TRUE(Untouched(second, 16 * MiB));

        const auto spools = Spools();
        ASSERT_EQ(spools.size(), 1u);
        const std::string rows = test::RunOrFail(
            {"python3", "-c", "import csv,sys\nfor r in csv.reader(open(sys.argv[1])): print(r[1], r[3], r[9])",
             spools[0]});
        EXPECT_EQ(rows, "S " + held.Path() + " Aborted\n");
        std::filesystem::remove(spools[0]);
    }
}

// A spool whose last row a crash cut inside a quoted field, the server down
// at the start: the cut row is set aside in a .partial, and the row of a
// stick written meanwhile is spooled as a row of its own and reaches the
// table once the server is back.
TEST_F(StationDatabaseTest, ASpoolCutInsideAQuoteLosesNoLaterRow) {
    PgServer server;
    ASSERT_TRUE(server.Ok()) << server.Output();
    ASSERT_TRUE(server.Stop());
    const auto paths = FreeLoopPaths(1);
    ASSERT_EQ(paths.size(), 1u);
    const std::string imagePath = Image(2 * MiB);
    Stick stick(paths[0], 8 * MiB, folder / "stick");
    setenv("STATE_DIRECTORY", state.Path().c_str(), 1);
    const std::string spool = cli::SpoolPath("S", server.Conninfo());
    unsetenv("STATE_DIRECTORY");
    const std::string cut = std::string(32, 'c') + ",S,2026-01-02T10:00:00+00:00,OTHER-1,,,8388608,/elsewhere.img,1,"
                            "Failed,\"Write er";
    WriteText(spool, cut);

    StationRun run({"--yes", "--station", "S", "--database", server.Conninfo(), imagePath}, paths[0], false,
                   Environment());
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    EXPECT_NE(run.Seen().find("set aside in " + spool + ".partial"), std::string::npos) << run.Seen();
    stick.Plug();
    ASSERT_TRUE(run.WaitFor("1 copies done")) << run.Seen();
    ASSERT_TRUE(server.Start()) << server.Output();
    EXPECT_TRUE(run.WaitFor("Database reachable again: 1 waiting rows sent.")) << run.Seen();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 1) << run.Seen();
    EXPECT_EQ(server.Query("SELECT serial, result FROM tarnwick_copies"), stick.File() + "|Done\n");
    EXPECT_EQ(test::ReadTextFile(spool + ".partial"), cut + "\n");
}

// A cgroup of the pids controller, made for one test: the number of tasks
// of the processes put in it can be held at what it is. No Path() when the
// machine has no pids controller the test can use.
class PidsGroup {
public:
    PidsGroup() {
        std::ifstream mounts("/proc/self/mountinfo");
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            fields >> id >> parent >> device >> root >> point;
            const size_t dash = line.find(" - ");
            if (dash == std::string::npos) continue;
            std::istringstream rest(line.substr(dash + 3));
            std::string type, source, options;
            rest >> type >> source >> options;
            // cgroup v1's pids hierarchy, or v2 with pids given to the groups below.
            const bool usable =
                (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) ||
                (type == "cgroup2" && test::ReadTextFile(point + "/cgroup.subtree_control").find("pids") != std::string::npos);
            if (!usable) continue;
            const std::string path = point + "/tarnwick-test-" + std::to_string(getpid());
            if (mkdir(path.c_str(), 0755) == 0) {
                path_ = path;
                return;
            }
        }
    }
    ~PidsGroup() {
        if (!path_.empty()) rmdir(path_.c_str());
    }
    const std::string& Path() const { return path_; }
    bool Join(pid_t pid) const { return Write("cgroup.procs", std::to_string(pid)); }
    // No task more may start in the group.
    bool Hold() const {
        const std::string now = test::ReadTextFile(path_ + "/pids.current");
        return !now.empty() && Write("pids.max", now);
    }

private:
    bool Write(const std::string& name, const std::string& text) const {
        std::ofstream out(path_ + "/" + name);
        out << text << std::flush;
        return static_cast<bool>(out);
    }
    std::string path_;
};

// No thread can start when the station's keeper of the database's
// connection would: the station ends with that reason and status 2, not
// with an abort. The "server" is a socket of the test's, which holds the
// station's first connection until no task may start and then drops it.
TEST_F(StationDatabaseTest, AKeeperThreadThatCannotStartIsTold) {
    PidsGroup group;
    if (group.Path().empty()) GTEST_SKIP() << "needs a pids cgroup controller the test can make a group in";
    const std::string imagePath = Image(1 * MiB);
    const std::string socketFolder = folder / "server";
    ASSERT_EQ(mkdir(socketFolder.c_str(), 0755), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = socketFolder + "/.s.PGSQL.5432";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    // In a sanitizer build the leak check at exit is left out: it needs a
    // thread of its own, which the held group does not let start.
    std::vector<std::string> environment = Environment();
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    StationRun run({"--yes", "--station", "S", "--database", "host=" + socketFolder + " port=5432 user=u dbname=d",
                    imagePath},
                   "", false, environment);
    ASSERT_TRUE(group.Join(run.Pid()));
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 60000), 1) << run.Seen();
    const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(group.Hold());
    close(peer);
    close(listener);
    EXPECT_EQ(run.Wait(), 2) << run.Seen();
    EXPECT_NE(run.Seen().find("Cannot start the thread that keeps the database's connection: "), std::string::npos)
        << run.Seen();
    EXPECT_EQ(run.Seen().find("Station ready"), std::string::npos) << run.Seen();
}

// With a password asked by the server, given in PGPASSWORD: the station
// works, and the password is nowhere in its output (debug lines included)
// or its command line. One given in --database is refused, unshown.
TEST_F(StationDatabaseTest, ThePasswordStaysOutOfSight) {
    const std::string password = "Pw-7f3e9a";
    PgServer server(password);
    ASSERT_TRUE(server.Ok()) << server.Output();
    const auto paths = FreeLoopPaths(1);
    ASSERT_EQ(paths.size(), 1u);
    const std::string imagePath = Image(2 * MiB);
    Stick stick(paths[0], 8 * MiB, folder / "stick");

    StationRun refused({"--yes", "--database", server.Conninfo() + " password=" + password, imagePath}, paths[0]);
    EXPECT_EQ(refused.Wait(), 2);
    EXPECT_NE(refused.Seen().find("--database holds a password"), std::string::npos) << refused.Seen();
    EXPECT_EQ(refused.Seen().find(password), std::string::npos) << refused.Seen();

    StationRun run({"-d", "--yes", "--copies", "1", "--database", server.Conninfo(), imagePath}, paths[0], false,
                   {"STATE_DIRECTORY=" + state.Path(), "PGPASSWORD=" + password});
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    const std::string commandLine = test::ReadTextFile("/proc/" + std::to_string(run.Pid()) + "/cmdline");
    EXPECT_NE(commandLine.find("station"), std::string::npos);
    EXPECT_EQ(commandLine.find(password), std::string::npos);
    stick.Plug();
    ASSERT_TRUE(run.WaitFor("Station done")) << run.Seen();
    EXPECT_EQ(run.Wait(), 0) << run.Seen();
    EXPECT_EQ(run.Seen().find(password), std::string::npos) << run.Seen();
    EXPECT_EQ(run.Seen().find("Database unreachable"), std::string::npos) << run.Seen();
    EXPECT_EQ(server.Query("SELECT result FROM tarnwick_copies", password), "Done\n");
}

// The schema in tarnwick-cli(1) is the one the station makes: every column
// of each table is named in its block of the page, and every name there is
// a column.
TEST_F(StationDatabaseTest, TheManPageShowsTheSchema) {
    PgServer server;
    ASSERT_TRUE(server.Ok()) << server.Output();
    const std::string imagePath = Image(1 * MiB);
    StationRun run({"--yes", "--database", server.Conninfo(), imagePath}, "", false, Environment());
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    run.Signal(SIGTERM);
    run.Wait();

    const std::string page = test::ReadTextFile(TARNWICK_CLI_PAGE);
    const size_t start = page.find("tarnwick_schema (version integer)");
    ASSERT_NE(start, std::string::npos);
    const std::string block = page.substr(start, page.find(".fi", start) - start);
    // Each table's names: the words of its lines up to the next table, less
    // the types and keywords and what follows a comment's dashes.
    std::map<std::string, std::set<std::string>> documented;
    const std::set<std::string> notNames{"bigserial", "PRIMARY", "KEY", "text", "NOT", "NULL", "UNIQUE", "timestamptz",
                                         "bigint", "numeric", "integer", "DEFAULT", "now", "boolean"};
    std::string table;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
        line = line.substr(0, line.find("\\-\\-"));
        std::string word;
        for (size_t i = 0; i <= line.size(); ++i) {
            const char c = i < line.size() ? line[i] : ' ';
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
                word += c;
                continue;
            }
            if (word.rfind("tarnwick_", 0) == 0) {
                table = word;
            } else if (!word.empty() && !table.empty() && !notNames.count(word) && !std::isdigit(word[0])) {
                documented[table].insert(word);
            }
            word.clear();
        }
    }
    std::map<std::string, std::set<std::string>> real;
    std::istringstream rows(server.Query(
        "SELECT table_name, column_name FROM information_schema.columns WHERE table_name LIKE 'tarnwick%'"));
    for (std::string row; std::getline(rows, row);) real[row.substr(0, row.find('|'))].insert(row.substr(row.find('|') + 1));
    EXPECT_EQ(real.size(), 5u);
    EXPECT_EQ(documented, real);
}

// A test tree puts a loop stick behind a hub, on port 2-1.4.2: list gives
// the port, and with a slot file the slot; the station names the stick by
// its slot, and the record and the table carry port and slot.
TEST_F(StationDatabaseTest, StickInANamedSlot) {
    PgServer server;
    ASSERT_TRUE(server.Ok()) << server.Output();
    const auto paths = FreeLoopPaths(1);
    ASSERT_EQ(paths.size(), 1u);
    const std::string name = paths[0].substr(5);  // "loopN"
    const std::string imagePath = Image(2 * MiB);
    Stick stick(paths[0], 8 * MiB, folder / "stick");
    WriteText(folder / "slots", "# the hub on the left\n2-1.4.1 6\n2-1.4.2 7\n");
    test::SysTree tree;
    const std::vector<std::string> environment{"STATE_DIRECTORY=" + state.Path(), "TARNWICK_SYSROOT=" + tree.Root()};
    // The tree's disk is the stick itself, so it is added once the station
    // has looked at the disks there at its start.
    auto addStick = [&] {
        tree.AddUsbDisk(name, "2-1.4.2", "7:" + name.substr(4), "SanDisk", "Cruzer", "SLOT-SERIAL");
        tree.WriteFile("sys/block/" + name + "/size", std::to_string(8 * MiB / 512) + "\n");
        tree.WriteFile("sys/block/" + name + "/loop/backing_file", stick.File() + "\n");
        tree.WriteFile("sys/devices/pci0000:00/0000:00:14.0/usb2/2-1.4.2/speed", "480\n");
        ASSERT_EQ(mknod((tree / ("dev/" + name)).c_str(), S_IFBLK | 0600, makedev(7, std::stoi(name.substr(4)))), 0);
    };

    StationRun run({"--yes", "--copies", "1", "--slots", folder / "slots", "--database", server.Conninfo(), "--report",
                    folder / "record.csv", imagePath},
                   paths[0], false, environment);
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    addStick();
    stick.Plug();
    ASSERT_TRUE(run.WaitFor("Station done")) << run.Seen();
    EXPECT_EQ(run.Wait(), 0) << run.Seen();
    EXPECT_NE(run.Seen().find("Slot 7: SanDisk Cruzer plugged in (serial SLOT-SERIAL), writing."), std::string::npos)
        << run.Seen();
    EXPECT_NE(run.Seen().find("Slot 7: Write Completed."), std::string::npos) << run.Seen();
    EXPECT_TRUE(Holds(stick));

    const std::string cli = TARNWICK_CLI;
    const std::string env = "TARNWICK_SYSROOT=" + tree.Root(), drives = "TARNWICK_TEST_DRIVES=" + paths[0];
    const std::string text = test::RunOrFail({"env", env, drives, cli, "list"});
    EXPECT_NE(text.find("serial SLOT-SERIAL  port 2-1.4.2  no partitions"), std::string::npos) << text;
    const std::string json = test::RunOrFail({"env", env, drives, cli, "list", "--json", "--slots", folder / "slots"});
    EXPECT_NE(json.find("\"port\": \"2-1.4.2\", \"slot\": \"7\""), std::string::npos) << json;

    const std::string csv = test::RunOrFail(
        {"python3", "-c",
         "import csv,sys\nfor r in list(csv.reader(open(sys.argv[1])))[1:]: print(r[1], r[7], r[12], r[13], r[16])",
         folder / "record.csv"});
    EXPECT_EQ(csv, "SLOT-SERIAL Done 2-1.4.2 7 480\n");
    EXPECT_EQ(server.Query("SELECT serial, result, port, slot, usb_mbit FROM tarnwick_copies"),
              "SLOT-SERIAL|Done|2-1.4.2|7|480\n");
}

}  // namespace
}  // namespace tarnwick
