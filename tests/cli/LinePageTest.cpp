// The line's page: two stations on one PostgreSQL record of the test's own,
// each writing sticks (one of A's fails, one is held by its FUSE file until
// the test lets it go), and the line's server LISTENing to them; the page,
// loaded in headless Chromium, shows the stations' tiles done, failed and
// writing, the day's failure with its reason, and then the station that was
// stopped and fell silent as gone, without being loaded again.
#include <httplib.h>

#include "tests/cli/PgServer.h"
#include "tests/cli/StationFixture.h"

namespace tarnwick {
namespace {

class LinePageTest : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        if (IsSkipped()) return;
        REQUIRE_POSTGRES();
        REQUIRE_FUSE();
        if (!test::HaveTool("chromium")) GTEST_SKIP() << "needs chromium";
    }
    TempDir state;
};

// The address a run logged after `prefix`.
std::string Logged(StationRun& run, const std::string& prefix) {
    const std::string seen = run.Seen();
    const size_t at = seen.find(prefix);
    if (at == std::string::npos) return {};
    return seen.substr(at + prefix.size(), seen.find('\n', at) - at - prefix.size());
}

TEST_F(LinePageTest, StationsTheirTilesFailuresAndAStationGone) {
    test::PgServer server;
    ASSERT_TRUE(server.Ok()) << server.Output();
    const auto paths = FreeLoopPaths(4);
    ASSERT_EQ(paths.size(), 4u);
    const std::string imagePath = Image(4 * MiB);
    FaultyFile failing(16 * MiB, {"--fail-from", std::to_string(2 * MiB)});
    ASSERT_TRUE(failing.Ready());
    Stick good(paths[0], 16 * MiB, folder / "good");
    Stick bad(paths[1], failing.Path());
    Stick other(paths[2], 16 * MiB, folder / "other");
    FaultyFile holding(16 * MiB, {"--hold-from", std::to_string(2 * MiB)});
    ASSERT_TRUE(holding.Ready());
    Stick held(paths[3], holding.Path());
    const std::vector<std::string> environment{"STATE_DIRECTORY=" + state.Path()};
    auto station = [&](const char* name, const std::string& drives) {
        return std::make_unique<StationRun>(
            std::vector<std::string>{"--yes", "--station", name, "--database", server.Conninfo(), imagePath}, drives,
            false, environment);
    };
    auto a = station("A", Joined({paths[0], paths[1], paths[3]}));
    auto b = station("B", paths[2]);
    ASSERT_TRUE(a->WaitFor("Station ready")) << a->Seen();
    ASSERT_TRUE(b->WaitFor("Station ready")) << b->Seen();
    StationRun line({"--database", server.Conninfo(), "--http", "0"}, "", false, {}, "line");
    ASSERT_TRUE(line.WaitFor("The line's page: ")) << line.Seen();
    const std::string url = Logged(line, "The line's page: ");

    test::CommandResult page;
    std::thread browser([&] {
        page = test::Run({"python3", TARNWICK_PAGE_PROBE, url, "wait",
                          "section[data-station=\"A\"] .tile[data-phase=\"done\"]", "wait",
                          "section[data-station=\"A\"] .tile[data-phase=\"failed\"]", "wait",
                          "section[data-station=\"A\"] .tile[data-phase=\"writing\"]", "wait",
                          "section[data-station=\"B\"][data-gone=\"false\"] .tile[data-phase=\"done\"]", "mark",
                          "touch", folder / "seen", "wait", "section[data-station=\"B\"][data-gone=\"true\"]", "kept",
                          "wait", "#failures td", "dom"});
    });
    test::ReleaseAtExit release({&holding});
    AtExit join{[&] { browser.join(); }};  // the probe's waits are bounded

    good.Plug();
    bad.Plug();
    other.Plug();
    held.Plug();
    ASSERT_TRUE(holding.Held()) << a->Seen();
    ASSERT_TRUE(test::WaitFor([&] { return access((folder / "seen").c_str(), F_OK) == 0; }, 150)) << line.Seen();
    holding.Release();
    ASSERT_TRUE(a->WaitFor("2 copies done, 1 failed, 0 running")) << a->Seen();
    // B stops and falls silent: its last beat is made a minute old, as if
    // the minute had passed, and the line is told.
    b->Signal(SIGTERM);
    EXPECT_EQ(b->Wait(), 1) << b->Seen();
    server.Query("UPDATE tarnwick_stations SET heartbeat = now() - interval '1 minute' WHERE station = 'B'; "
                 "SELECT pg_notify('tarnwick_line', 'B')");
    join.last();
    join.last = [] {};

    EXPECT_EQ(page.exitCode, 0) << page.output;
    EXPECT_NE(page.output.find("kept yes\n"), std::string::npos) << "no reload\n" << page.output;
    EXPECT_NE(page.output.find("Write error."), std::string::npos) << page.output;
    httplib::Client client("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    auto status = client.Get("/status.json");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("\"station\":\"A\",\"image\":\"image.bin\""), std::string::npos) << status->body;
    EXPECT_NE(status->body.find("\"gone\":true"), std::string::npos) << status->body;
    EXPECT_NE(status->body.find("\"gone\":false,\"done\":2,\"failed\":1,"), std::string::npos) << status->body;
    EXPECT_EQ(status->body.find(server.Conninfo()), std::string::npos) << "no connection string shown";
    line.Signal(SIGTERM);
    EXPECT_EQ(line.Wait(), 0) << line.Seen();
    a->Signal(SIGTERM);
    a->Wait();
}

}  // namespace
}  // namespace tarnwick
