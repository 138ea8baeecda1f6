// The station's page: a station with --http writing a stick that a FUSE
// file holds until the test lets it go; and a slow stick, which the record,
// the shared table and the page flag. /status.json and /events are read
// as any client reads them, and the page itself is loaded in headless
// Chromium (driven over the DevTools protocol by page_probe.py), where its
// tile must turn from writing to done without the page being loaded again.
#include <httplib.h>

#include <functional>

#include "cli/StationRecord.h"
#include "tests/cli/EventCheck.h"
#include "tests/cli/PgServer.h"
#include "tests/cli/StationFixture.h"

namespace tarnwick {
namespace {

// The lines of the Server-Sent Events' data fields, one event a line.
std::string EventData(const std::string& stream) {
    std::string lines;
    size_t at = 0;
    for (size_t end; (end = stream.find('\n', at)) != std::string::npos; at = end + 1)
        if (stream.compare(at, 6, "data: ") == 0) lines += stream.substr(at + 6, end - at - 6) + "\n";
    return lines;
}

class StationPageTest : public StationTest {};

TEST_F(StationPageTest, PageFollowsAHeldStickToDoneWithoutReload) {
    REQUIRE_FUSE();
    if (!test::HaveTool("chromium")) GTEST_SKIP() << "needs chromium";
    const auto paths = FreeLoopPaths(1);
    ASSERT_EQ(paths.size(), 1u);
    const std::string imagePath = Image(16 * MiB);
    FaultyFile file(32 * MiB, {"--hold-from", std::to_string(8 * MiB)});
    ASSERT_TRUE(file.Ready());
    Stick stick(paths[0], file.Path());

    StationRun run({"--yes", "--copies", "1", "--http", "0", "--station", "bench 3", imagePath}, paths[0]);
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    const std::string seen = run.Seen();
    const std::string prefix = "The station's page: http://127.0.0.1:";
    const size_t at = seen.find(prefix);
    ASSERT_NE(at, std::string::npos) << seen;
    const int port = std::stoi(seen.substr(at + prefix.size()));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

    std::string stream;
    std::thread watcher([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(300);
        client.Get("/events", [&](const char* data, size_t length) {
            stream.append(data, length);
            return true;
        });
    });
    test::CommandResult page;
    std::thread browser([&] {
        page = test::Run({"python3", TARNWICK_PAGE_PROBE, url, "until", "writing", "mark", "touch", folder / "seen",
                          "until", "done", "kept", "dom"});
    });
    // Whatever fails, the stick is let go: the station ends its copy, the
    // stream ends with it and the browser sees the tile done.
    AtExit join{[&] {
        file.Release();
        watcher.join();
        browser.join();
    }};

    stick.Plug();
    ASSERT_TRUE(file.Held()) << run.Seen();
    ASSERT_TRUE(test::WaitFor([&] { return access((folder / "seen").c_str(), F_OK) == 0; }, 120)) << run.Seen();
    httplib::Client client("127.0.0.1", port);
    auto status = client.Get("/status.json");
    ASSERT_TRUE(status) << "no answer";
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");
    EXPECT_NE(status->body.find("\"device\":\"" + paths[0] + "\""), std::string::npos) << status->body;
    EXPECT_NE(status->body.find("\"phase\":\"writing\""), std::string::npos) << status->body;
    EXPECT_NE(status->body.find("\"station\":\"bench 3\""), std::string::npos) << status->body;
    EXPECT_NE(status->body.find("\"image\":\"image.bin\","), std::string::npos) << "the image's name, no path";
    EXPECT_EQ(status->body.find(folder.Path() + "/image.bin"), std::string::npos) << status->body;
    // Read-only: nothing but GET is answered.
    for (const char* path : {"/", "/status.json", "/events"}) {
        auto post = client.Post(path, "", "text/plain");
        ASSERT_TRUE(post);
        EXPECT_NE(post->status, 200) << path;
    }
    file.Release();
    EXPECT_EQ(run.Wait(), 0) << run.Seen();
    join.last();
    join.last = [] {};

    EXPECT_EQ(page.exitCode, 0) << page.output;
    EXPECT_EQ(page.output.rfind("tile writing\ntile done\nkept yes\n", 0), 0u) << page.output;
    EXPECT_NE(page.output.find("data-phase=\"done\""), std::string::npos) << page.output;
    const std::string events = test::EventsSeenByPython(EventData(stream));
    EXPECT_EQ(events.find("bad"), std::string::npos) << events;
    EXPECT_NE(events.find("first run\nlast end done=1 failed=0 aborted=0\nback 0\nfinal " + paths[0] + " done\n"),
              std::string::npos)
        << events << stream;
    EXPECT_EQ(test::UndocumentedFields(events, test::ReadTextFile(TARNWICK_CLI_PAGE)), "") << events;
}

// The record the station's tests share as schema version 1 had it, with a
// row of an earlier station.
constexpr const char* VersionOneRecord = R"(
CREATE TABLE tarnwick_schema (version integer NOT NULL);
INSERT INTO tarnwick_schema VALUES (1);
CREATE TABLE tarnwick_copies (
  id bigserial PRIMARY KEY, row_key text NOT NULL UNIQUE, time timestamptz NOT NULL, serial text NOT NULL,
  vendor text NOT NULL, model text NOT NULL, size bigint NOT NULL, image text NOT NULL, image_size bigint NOT NULL,
  result text NOT NULL, status text NOT NULL, mb_per_sec numeric, md5 text NOT NULL, sha1 text NOT NULL,
  port text NOT NULL, slot text NOT NULL, station text NOT NULL, image_sha256 text NOT NULL,
  recorded timestamptz NOT NULL DEFAULT now());
CREATE TABLE tarnwick_claims (
  serial text NOT NULL, image_sha256 text NOT NULL, station text NOT NULL, port text NOT NULL,
  claimed timestamptz NOT NULL DEFAULT now(), heartbeat timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (serial, image_sha256));
INSERT INTO tarnwick_copies (row_key, time, serial, vendor, model, size, image, image_size, result, status,
  mb_per_sec, md5, sha1, port, slot, station, image_sha256)
  VALUES ('old', now(), 'OLD-1', '', '', 8, '/a.img', 5, 'Done', '', 12.5, '', '', '', '', 'A', 'ab');
)";

// A stick whose FUSE file takes every write at 2 MB/s, at a station whose
// last three sticks were written at 100 MB/sec: below a third of their
// median, it is slow in its CSV line, in its row of the shared table (a
// version 1 table, extended and its old row left as it was) and on its
// tile, and its read back's rate is kept beside.
TEST_F(StationPageTest, SlowStickIsFlaggedInTheRecordTheTableAndThePage) {
    REQUIRE_FUSE();
    REQUIRE_POSTGRES();
    if (!test::HaveTool("chromium")) GTEST_SKIP() << "needs chromium";
    test::PgServer server;
    ASSERT_TRUE(server.Ok()) << server.Output();
    server.Query(VersionOneRecord);
    const auto paths = FreeLoopPaths(1);
    ASSERT_EQ(paths.size(), 1u);
    const std::string imagePath = Image(4 * MiB);
    std::string record = std::string(cli::RecordHeader) + "\n";
    for (const char* serial : {"FAST-1", "FAST-2", "FAST-3"})
        record += std::string("T,") + serial + ",V,M,8,/elsewhere.img,5,Done,,100.0,X,Y,,,,,,,\n";
    WriteText(folder / "record.csv", record);
    FaultyFile file(16 * MiB, {"--write-rate", std::to_string(2'000'000)});
    ASSERT_TRUE(file.Ready());
    Stick stick(paths[0], file.Path());
    TempDir state;

    StationRun run({"--yes", "--copies", "1", "--http", "0", "--report", folder / "record.csv", "--database",
                    server.Conninfo(), "--station", "S", imagePath},
                   Joined(paths), false, {"STATE_DIRECTORY=" + state.Path()});
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    const std::string prefix = "The station's page: ";
    const size_t at = run.Seen().find(prefix);
    ASSERT_NE(at, std::string::npos) << run.Seen();
    const std::string url = run.Seen().substr(at + prefix.size(), run.Seen().find('\n', at) - at - prefix.size());
    test::CommandResult page;
    std::thread browser([&] { page = test::Run({"python3", TARNWICK_PAGE_PROBE, url, "until", "done", "dom"}); });
    AtExit join{[&] { browser.join(); }};
    stick.Plug();
    EXPECT_EQ(run.Wait(), 0) << run.Seen();
    join.last();
    join.last = [] {};

    EXPECT_NE(run.Seen().find(": a slow stick ("), std::string::npos) << run.Seen();
    EXPECT_EQ(page.exitCode, 0) << page.output;
    EXPECT_NE(page.output.find("data-slow=\"true\""), std::string::npos) << page.output;
    EXPECT_NE(page.output.find(">SLOW<"), std::string::npos) << page.output;
    const std::string csv = test::RunOrFail(
        {"python3", "-c",
         "import csv,sys\nr = list(csv.reader(open(sys.argv[1])))\nprint(len(r[0]), r[-1][1] == sys.argv[2], r[-1][7], "
         "float(r[-1][9]) < 2.5, float(r[-1][15]) > 0, repr(r[-1][17]), r[-1][18])",
         folder / "record.csv", stick.File()});
    EXPECT_EQ(csv, "19 True Done True True '' yes\n");
    EXPECT_EQ(server.Query("SELECT version FROM tarnwick_schema"), "2\n");
    EXPECT_EQ(server.Query("SELECT serial = 'OLD-1', mb_per_sec < 2.5, read_mb_per_sec IS NOT NULL, usb_mbit IS NULL, "
                           "capacity, slow FROM tarnwick_copies ORDER BY id"),
              "t|f|f|t||\nf|t|t|t||t\n")
        << server.Query("SELECT * FROM tarnwick_copies");
}

}  // namespace
}  // namespace tarnwick
