// tarnwick-cli station, started as a child process, with loop drives attached
// while it runs: the loop numbers are named in TARNWICK_TEST_DRIVES before
// they are attached, as sticks not yet plugged in. The drives are read back
// past the page cache; the record is read with python3's csv module and its
// digests checked with hashlib.
#include "tests/cli/StationFixture.h"
#include "tests/remote/ImageServer.h"

namespace tarnwick {
namespace {

// Two sticks plugged in before the station starts are left alone; three
// plugged in one after another are written, verified and recorded, and the
// third Done ends the station with 0.
TEST_F(StationTest, WritesEachArrivalUntilTheCopiesAreDone) {
    TARNWICK_REQUIRE_LOOP();
    const auto paths = FreeLoopPaths(5);
    ASSERT_EQ(paths.size(), 5u);
    const std::string imagePath = Image(5 * MiB + 4096 + 512);
    std::vector<std::unique_ptr<Stick>> sticks;
    for (size_t i = 0; i < paths.size(); ++i)
        sticks.push_back(std::make_unique<Stick>(paths[i], 16 * MiB, folder / ("stick" + std::to_string(i))));
    sticks[0]->Plug();
    sticks[1]->Plug();

    StationRun run({"--yes", "--copies", "3", "--report", folder / "record.csv", imagePath}, Joined(paths));
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    EXPECT_TRUE(run.WaitFor("Left alone", 2)) << run.Seen();
    for (size_t i = 2; i < 5; ++i) {
        sticks[i]->Plug();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(run.Wait(), 0) << run.Seen();
    const std::string seen = run.Seen();
    EXPECT_NE(seen.find("Station done: 3 of 3 copies done, 0 failed, 0 running"), std::string::npos) << seen;

    for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(Holds(*sticks[i])) << sticks[i]->Device();
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(Untouched(*sticks[i], 16 * MiB)) << sticks[i]->Device();
    // The three may end in any order.
    const std::string got = RecordSeenByPython(folder / "record.csv", imagePath);
    EXPECT_EQ(got.rfind("headers 1\n", 0), 0u) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 4) << got;
    for (size_t i = 2; i < 5; ++i)
        EXPECT_NE(got.find("Done|" + sticks[i]->File() + "||image\n"), std::string::npos) << got;
}

// The station given an address: the first stick's write downloads the
// image (kept in the cache as it passes), the second is written from the
// cache after a conditional request, without downloading again.
TEST_F(StationTest, AnAddressIsDownloadedOnceForEveryStick) {
    TARNWICK_REQUIRE_LOOP();
    const auto paths = FreeLoopPaths(2);
    ASSERT_EQ(paths.size(), 2u);
    TempDir served, cache;
    Image(6 * MiB + 512);
    RunOrFail({"cp", folder / "image.bin", served / "image.bin"});
    RunOrFail({"xz", "-f", served / "image.bin"});
    test::ImageServer server(served.Path());
    ASSERT_TRUE(server.Ok());
    setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
    std::vector<std::unique_ptr<Stick>> sticks;
    for (size_t i = 0; i < paths.size(); ++i)
        sticks.push_back(std::make_unique<Stick>(paths[i], 16 * MiB, folder / ("stick" + std::to_string(i))));

    StationRun run({"--yes", "--copies", "2", server.Url("image.bin.xz")}, Joined(paths));
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    sticks[0]->Plug();
    ASSERT_TRUE(run.WaitFor("1 of 2 copies done")) << run.Seen();
    sticks[1]->Plug();
    EXPECT_EQ(run.Wait(), 0) << run.Seen();
    unsetenv("XDG_CACHE_HOME");
    for (const auto& stick : sticks) EXPECT_TRUE(Holds(*stick)) << stick->Device();
    EXPECT_EQ(server.Requests("image.bin.xz"), (std::vector<std::string>{"-", "- conditional"})) << run.Seen();
    EXPECT_NE(run.Seen().find("written from its copy in the cache"), std::string::npos) << run.Seen();
}

// A stick the image lies on (here a loop stick whose own file is the
// image) is skipped, recorded and left as it is; the station goes on.
TEST_F(StationTest, StickTheImageLiesOnIsSkipped) {
    TARNWICK_REQUIRE_LOOP();
    const auto paths = FreeLoopPaths(2);
    ASSERT_EQ(paths.size(), 2u);
    Stick holding(paths[0], 8 * MiB, folder / "holding.img");
    Stick other(paths[1], 8 * MiB, folder / "other", false);

    StationRun run({"--yes", "--copies", "1", "--report", folder / "record.csv", holding.File()}, Joined(paths));
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    holding.Plug();
    ASSERT_TRUE(run.WaitFor("Skipped, the image lies on it.")) << run.Seen();
    other.Plug();
    EXPECT_EQ(run.Wait(), 0) << run.Seen();
    EXPECT_TRUE(Untouched(holding, 8 * MiB));
    EXPECT_TRUE(Untouched(other, 8 * MiB)) << "written from the image";
    const std::string got = RecordSeenByPython(folder / "record.csv", holding.File());
    EXPECT_NE(got.find("Skipped|" + holding.File() + "|holds the image|none\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Done|" + other.File() + "||image\n"), std::string::npos) << got;
}

// A stick whose serial has a Done line for the image, in the record from
// before or from this station, is skipped and not counted; a new one is.
TEST_F(StationTest, StickAlreadyWrittenIsSkipped) {
    TARNWICK_REQUIRE_LOOP();
    const auto paths = FreeLoopPaths(3);
    ASSERT_EQ(paths.size(), 3u);
    const std::string imagePath = Image(3 * MiB);
    Stick earlier(paths[0], 8 * MiB, folder / "earlier");
    Stick fresh(paths[1], 8 * MiB, folder / "fresh");
    Stick last(paths[2], 8 * MiB, folder / "last");
    const std::string before =
        "time,serial,vendor,model,size,image,image size,result,status,MB/sec,MD5,SHA-1\n"
        "2026-01-02T10:00:00+00:00," + earlier.File() + ",,,8388608," + imagePath + "," +
        std::to_string(image.size()) + ",Done,,99.0,A,B\n";
    WriteText(folder / "record.csv", before);

    StationRun run({"--yes", "--copies", "2", "--report", folder / "record.csv", imagePath}, Joined(paths));
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    earlier.Plug();
    ASSERT_TRUE(run.WaitFor("Skipped, already written (serial " + earlier.File() + ").\n0 of 2 copies done, 0 failed, 0 running"))
        << run.Seen();
    fresh.Plug();
    ASSERT_TRUE(run.WaitFor("1 of 2 copies done")) << run.Seen();
    // Pulled and plugged in again: the same stick.
    fresh.Pull();
    WriteBytes(fresh.File(), std::vector<unsigned char>(8 * MiB, 0xAA));
    fresh.Plug();
    ASSERT_TRUE(run.WaitFor("Skipped, already written", 2)) << run.Seen();
    last.Plug();
    EXPECT_EQ(run.Wait(), 0) << run.Seen();

    EXPECT_TRUE(Untouched(earlier, 8 * MiB));
    EXPECT_TRUE(Untouched(fresh, 8 * MiB)) << "not written again";
    EXPECT_TRUE(Holds(last));
    EXPECT_EQ(test::ReadTextFile(folder / "record.csv").rfind(before, 0), 0u) << "earlier lines intact";
    EXPECT_EQ(RecordSeenByPython(folder / "record.csv", imagePath),
              "headers 1\nDone|" + earlier.File() + "||A/B\nSkipped|" + earlier.File() + "|already written|none\n" +
                  "Done|" + fresh.File() + "||image\nSkipped|" + fresh.File() + "|already written|none\n" + "Done|" +
                  last.File() + "||image\n");
}

// A power cut left the record's last line cut inside a quoted field: the
// station sets that line aside in a .partial beside the record and writes a
// stick; at the next start the stick is known and skipped, not written
// again, and the record reads as valid CSV.
TEST_F(StationTest, ARecordCutInsideAQuoteForgetsNoLaterLine) {
    TARNWICK_REQUIRE_LOOP();
    const auto paths = FreeLoopPaths(1);
    ASSERT_EQ(paths.size(), 1u);
    const std::string imagePath = Image(3 * MiB);
    Stick stick(paths[0], 8 * MiB, folder / "stick");
    const std::string record = folder / "record.csv";
    const std::string header = "time,serial,vendor,model,size,image,image size,result,status,MB/sec,MD5,SHA-1\n";
    const std::string cut = "2026-01-02T10:00:00+00:00,OTHER-1,,,8388608," + imagePath + "," +
                            std::to_string(image.size()) + ",Done,\"Done, ver";
    WriteText(record, header + cut);

    StationRun first({"--yes", "--copies", "1", "--report", record, imagePath}, paths[0]);
    ASSERT_TRUE(first.WaitFor("Station ready")) << first.Seen();
    EXPECT_NE(first.Seen().find("set aside in " + record + ".partial"), std::string::npos) << first.Seen();
    stick.Plug();
    EXPECT_EQ(first.Wait(), 0) << first.Seen();
    ASSERT_TRUE(Holds(stick));
    stick.Pull();
    WriteBytes(stick.File(), std::vector<unsigned char>(8 * MiB, 0xAA));

    StationRun second({"--yes", "--report", record, imagePath}, paths[0]);
    ASSERT_TRUE(second.WaitFor("Station ready")) << second.Seen();
    EXPECT_EQ(second.Seen().find(".partial"), std::string::npos) << "told once: " << second.Seen();
    stick.Plug();
    EXPECT_TRUE(second.WaitFor("Skipped, already written (serial " + stick.File() + ")")) << second.Seen();
    second.Signal(SIGTERM);
    EXPECT_EQ(second.Wait(), 1) << second.Seen();

    EXPECT_TRUE(Untouched(stick, 8 * MiB)) << "not written again";
    EXPECT_EQ(RecordSeenByPython(record, imagePath),
              "headers 1\nDone|" + stick.File() + "||image\nSkipped|" + stick.File() + "|already written|none\n");
    EXPECT_EQ(test::ReadTextFile(record + ".partial"), cut + "\n");
}

// A stick pulled while it is written (its FUSE file vanishes) fails with
// "Device no longer exists."; the station goes on, counts only the Done
// one, and ends with 1 since a drive failed.
TEST_F(StationTest, StickPulledMidWriteFailsAndTheStationGoesOn) {
    REQUIRE_FUSE();
    const auto paths = FreeLoopPaths(2);
    ASSERT_EQ(paths.size(), 2u);
    const std::string imagePath = Image(24 * MiB);
    FaultyFile file(32 * MiB, {"--stall-from", std::to_string(10 * MiB)});
    ASSERT_TRUE(file.Ready());
    Stick vanishing(paths[0], file.Path());
    Stick good(paths[1], 32 * MiB, folder / "good");

    StationRun run({"--yes", "--copies", "1", "--report", folder / "record.csv", imagePath}, Joined(paths));
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    vanishing.Plug();
    ASSERT_TRUE(test::WaitFor([&] { return access(file.Marker().c_str(), F_OK) == 0; }, 30)) << run.Seen();
    file.Kill();
    ASSERT_TRUE(run.WaitFor("Device no longer exists.")) << run.Seen();
    EXPECT_TRUE(run.WaitFor("0 of 1 copies done, 1 failed, 0 running")) << run.Seen();
    good.Plug();
    EXPECT_EQ(run.Wait(), 1) << run.Seen();

    EXPECT_NE(run.Seen().find("Station done: 1 of 1 copies done, 1 failed, 0 running"), std::string::npos);
    EXPECT_TRUE(Holds(good));
    EXPECT_EQ(RecordSeenByPython(folder / "record.csv", imagePath),
              "headers 1\nFailed|" + file.Path() + "|Device no longer exists.|none\nDone|" + good.File() +
                  "||image\n");
}

// One image for sticks of different speeds: a slow stick (its FUSE file
// holds the writes past 4 MiB) plugged first, a fast one written and
// verified while it is held, then one that reads a byte back inverted; from
// the raw image and from its .zst. The fast and the slow stick end
// byte-exact and MATCHED, the lying one NOT MATCHED at its offset though
// the image's checks were taken before it came. The .zst is decoded once
// for all three.
TEST_F(StationTest, SticksOfEveryPaceShareOneImage) {
    REQUIRE_FUSE();
    if (!test::HaveTool("zstd")) GTEST_SKIP() << "needs zstd";
    const uint64_t lie = 5 * MiB + 777;
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "zst" : "raw");
        const auto paths = FreeLoopPaths(3);
        ASSERT_EQ(paths.size(), 3u);
        const std::string raw = Image(40 * MiB + 4096);
        std::string imagePath = raw;
        if (packed) {
            imagePath = raw + ".zst";
            RunOrFail({"zstd", "-1", "-q", "-f", raw, "-o", imagePath});
        }
        const std::string record = folder / (packed ? "zst.csv" : "raw.csv");
        FaultyFile slowFile(48 * MiB, {"--hold-from", std::to_string(4 * MiB)});
        FaultyFile lyingFile(48 * MiB, {"--lie-on-read-at", std::to_string(lie)});
        ASSERT_TRUE(slowFile.Ready());
        ASSERT_TRUE(lyingFile.Ready());
        Stick slow(paths[0], slowFile.Path());
        Stick fast(paths[1], 48 * MiB, folder / (packed ? "fast-zst" : "fast-raw"));
        Stick lying(paths[2], lyingFile.Path());

        StationRun run({"--yes", "--copies", "2", "--report", record, imagePath}, Joined(paths));
        test::ReleaseAtExit release({&slowFile});
        ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
        slow.Plug();
        ASSERT_TRUE(slowFile.Held()) << run.Seen();
        fast.Plug();
        ASSERT_TRUE(run.WaitFor("1 of 2 copies done")) << run.Seen();
        lying.Plug();
        ASSERT_TRUE(run.WaitFor("1 failed")) << run.Seen();
        slowFile.Release();
        EXPECT_EQ(run.Wait(), 1) << run.Seen();

        const std::string seen = run.Seen();
        EXPECT_TRUE(Holds(fast));
        EXPECT_EQ(test::ReadAllDirect(slow.Device(), image.size()), image);
        char offsetLine[128];
        std::snprintf(offsetLine, sizeof offsetLine, "Error: Contents at offset %llu (0x%08llx) are different.",
                      static_cast<unsigned long long>(lie), static_cast<unsigned long long>(lie));
        EXPECT_NE(seen.find(offsetLine), std::string::npos) << seen;
        size_t matched = 0;
        for (size_t at = seen.find(" [MATCHED]"); at != std::string::npos; at = seen.find(" [MATCHED]", at + 1))
            ++matched;
        EXPECT_EQ(matched, 4u) << seen;  // MD5 and SHA-1 of each
        EXPECT_NE(seen.find("[NOT MATCHED]"), std::string::npos) << seen;
        const std::string got = RecordSeenByPython(record, raw);
        EXPECT_NE(got.find("Done|" + slowFile.Path() + "||image\n"), std::string::npos) << got;
        EXPECT_NE(got.find("Done|" + fast.File() + "||image\n"), std::string::npos) << got;
        EXPECT_NE(got.find("Failed|" + lyingFile.Path() + "|Verify Failed|"), std::string::npos) << got;
        EXPECT_EQ(got.find("Failed|" + lyingFile.Path() + "|Verify Failed|image"), std::string::npos) << got;
        if (packed) {
            const std::string decoded = "is zstd-compressed";
            EXPECT_EQ(seen.find(decoded), seen.rfind(decoded)) << "decoded once: " << seen;
        }
    }
}

// The image file written anew between two sticks, raw and compressed: the
// second stick gets the new bytes and its record the new digests, not
// those taken for the first.
TEST_F(StationTest, AnImageChangedBetweenSticksIsTakenAnew) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("zstd")) GTEST_SKIP() << "needs zstd";
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "zst" : "raw");
        const auto paths = FreeLoopPaths(2);
        ASSERT_EQ(paths.size(), 2u);
        const std::string raw = Image(6 * MiB + 512);
        const std::string imagePath = packed ? raw + ".zst" : raw;
        if (packed) RunOrFail({"zstd", "-1", "-q", "-f", raw, "-o", imagePath});
        const std::string record = folder / (packed ? "zst.csv" : "raw.csv");
        Stick first(paths[0], 8 * MiB, folder / (packed ? "first-zst" : "first-raw"));
        Stick second(paths[1], 8 * MiB, folder / (packed ? "second-zst" : "second-raw"));

        StationRun run({"--yes", "--copies", "2", "--report", record, imagePath}, Joined(paths));
        ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
        first.Plug();
        ASSERT_TRUE(run.WaitFor("1 of 2 copies done")) << run.Seen();
        EXPECT_TRUE(Holds(first));
        // The same size, other bytes, written over the same file.
        image = Pattern(image.size(), 9);
        WriteBytes(raw, image);
        if (packed) RunOrFail({"zstd", "-1", "-q", "-f", raw, "-o", imagePath});
        second.Plug();
        EXPECT_EQ(run.Wait(), 0) << run.Seen();
        EXPECT_TRUE(Holds(second));
        const std::string got = RecordSeenByPython(record, raw);
        EXPECT_NE(got.find("Done|" + second.File() + "||image\n"), std::string::npos) << got;
        EXPECT_EQ(got.find("Done|" + first.File() + "||image\n"), std::string::npos) << got;
        EXPECT_EQ(got.find("Done|" + first.File() + "||none\n"), std::string::npos) << got;
    }
}

// On a terminal the station asks once: No ends it with nothing written, Yes
// starts it, and the count and the running drives are redrawn in place.
TEST_F(StationTest, OneQuestionOnATerminalThenTheCountInPlace) {
    TARNWICK_REQUIRE_LOOP();
    const auto paths = FreeLoopPaths(1);
    ASSERT_EQ(paths.size(), 1u);
    const std::string imagePath = Image(64 * MiB);
    Stick stick(paths[0], 80 * MiB, folder / "stick");
    for (const char* answer : {"n", "y"}) {
        StationRun run({"--copies", "1", imagePath}, paths[0], true);
        ASSERT_TRUE(run.WaitFor("You have chosen to WRITE an image to every USB drive plugged in")) << run.Seen();
        ASSERT_TRUE(run.WaitFor("[y/N]? ")) << run.Seen();
        run.Send(std::string(answer) + "\n");
        if (answer[0] == 'n') {
            EXPECT_EQ(run.Wait(), 2) << run.Seen();
            EXPECT_NE(run.Seen().find("User chose to abort action."), std::string::npos) << run.Seen();
            continue;
        }
        ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
        stick.Plug();
        EXPECT_EQ(run.Wait(), 0) << run.Seen();
        const std::string seen = run.Seen();
        EXPECT_NE(seen.find("\x1b[J"), std::string::npos) << "the block is redrawn in place";
        EXPECT_NE(seen.find("0 of 1 copies done, 0 failed, 1 running"), std::string::npos) << seen;
        EXPECT_NE(seen.find("Station done: 1 of 1 copies done, 0 failed, 0 running"), std::string::npos) << seen;
    }
    EXPECT_TRUE(Holds(stick));
}

// With --check-capacity a counterfeit stick (its FUSE file keeps 16 of the
// 64 MiB it reports) fails before anything is written; a genuine one is
// written.
TEST_F(StationTest, CheckCapacityFailsACounterfeitStick) {
    REQUIRE_FUSE();
    const auto paths = FreeLoopPaths(2);
    ASSERT_EQ(paths.size(), 2u);
    const std::string imagePath = Image(4 * MiB);
    const std::vector<unsigned char> real(16 * MiB, 0xAA);
    FaultyFile fake(64 * MiB, {"--wrap-from", std::to_string(16 * MiB)}, &real);
    ASSERT_TRUE(fake.Ready());
    Stick counterfeit(paths[0], fake.Path());
    Stick genuine(paths[1], 64 * MiB, folder / "genuine");

    StationRun run({"--yes", "--check-capacity", "--copies", "1", "--report", folder / "record.csv", imagePath},
                   Joined(paths));
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    counterfeit.Plug();
    ASSERT_TRUE(run.WaitFor("0 of 1 copies done, 1 failed, 0 running")) << run.Seen();
    genuine.Plug();
    EXPECT_EQ(run.Wait(), 1) << run.Seen();

    EXPECT_TRUE(test::ReadAllDirect(fake.Path(), 16 * MiB) == real) << "nothing written";
    EXPECT_TRUE(Holds(genuine));
    EXPECT_EQ(RecordSeenByPython(folder / "record.csv", imagePath),
              "headers 1\nFailed|" + fake.Path() + "|Fake capacity: only 16.0 MB usable.|none\nDone|" +
                  genuine.File() + "||image\n");
    const std::string capacity = test::RunOrFail(
        {"python3", "-c", "import csv,sys\nfor r in list(csv.reader(open(sys.argv[1])))[1:]: print(r[17])",
         folder / "record.csv"});
    EXPECT_EQ(capacity, "fake\ngenuine\n") << "each line tells what the check found";
}

// Ctrl-C while two sticks are written (each held past 8 MiB until then):
// both are aborted with the image's first MiB put back, their Aborted lines
// follow the earlier lines, and the station ends with 1.
TEST_F(StationTest, CtrlCAbortsTheRunningSticksAndRecordsThem) {
    REQUIRE_FUSE();
    const auto paths = FreeLoopPaths(2);
    ASSERT_EQ(paths.size(), 2u);
    const std::string imagePath = Image(24 * MiB);
    std::vector<std::unique_ptr<FaultyFile>> files;
    for (int i = 0; i < 2; ++i) {
        const std::vector<std::string> hold{"--hold-from", std::to_string(8 * MiB)};
        files.push_back(std::make_unique<FaultyFile>(32 * MiB, hold));
        ASSERT_TRUE(files.back()->Ready());
    }
    Stick one(paths[0], files[0]->Path());
    Stick two(paths[1], files[1]->Path());
    const std::string before =
        "time,serial,vendor,model,size,image,image size,result,status,MB/sec,MD5,SHA-1\n"
        "2026-01-02T10:00:00+00:00,OTHER-1,\"Ven, Dor\",\"Model \"\"X\"\"\",8388608,/elsewhere.img,1,Failed,Write "
        "error.,,,\n";
    WriteText(folder / "record.csv", before);

    StationRun run({"--yes", "--report", folder / "record.csv", imagePath}, Joined(paths));
    test::ReleaseAtExit release({files[0].get(), files[1].get()});
    ASSERT_TRUE(run.WaitFor("Station ready")) << run.Seen();
    one.Plug();
    two.Plug();
    ASSERT_TRUE(run.WaitFor("0 copies done, 0 failed, 2 running")) << run.Seen();
    // Both in the block loop: their first MiB holds zeros until the abort.
    ASSERT_TRUE(run.WaitFor("Writing image ", 2)) << run.Seen();
    for (const auto& file : files) ASSERT_TRUE(file->Held()) << run.Seen();
    run.Signal(SIGINT);
    ASSERT_TRUE(run.WaitFor("Stopping the station (")) << run.Seen();
    for (const auto& file : files) file->Release();
    EXPECT_EQ(run.Wait(), 1) << run.Seen();

    EXPECT_NE(run.Seen().find("Station stopped: 0 copies done, 0 failed, 2 aborted, 0 running"), std::string::npos)
        << run.Seen();
    for (const Stick* stick : {&one, &two}) {
        const auto first = stick->Read(MiB);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), image.begin())) << stick->Device();
    }
    EXPECT_EQ(test::ReadTextFile(folder / "record.csv").rfind(before, 0), 0u) << "earlier lines intact";
    const std::string got = RecordSeenByPython(folder / "record.csv", imagePath);
    EXPECT_EQ(got.rfind("headers 1\nFailed|OTHER-1|Write error.|none\n", 0), 0u) << got;
    for (const Stick* stick : {&one, &two})
        EXPECT_NE(got.find("Aborted|" + stick->File() + "|User abort|none\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace tarnwick
