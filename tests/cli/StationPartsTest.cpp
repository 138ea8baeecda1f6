// The station's pieces that need no drive: its command line, the count, and
// the record's CSV (quoting, reading back, the Done lines of an earlier
// record, a file that is no record).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/CliCommand.h"
#include "drives/SlotNames.h"
#include "cli/Station.h"
#include "cli/StationRecord.h"
#include "tests/support/Commands.h"

namespace tarnwick::cli {
namespace {

TEST(StationParse, OptionsAndUsageErrors) {
    Parsed station = ParseArguments({"station", "--copies", "20", "--no-verify", "--report=r.csv", "--check-capacity",
                                     "-y", "x.img"});
    ASSERT_EQ(station.error, "");
    EXPECT_EQ(station.command.verb, Verb::Station);
    EXPECT_EQ(station.command.copies, 20u);
    EXPECT_FALSE(station.command.verify);
    EXPECT_EQ(station.command.report, "r.csv");
    EXPECT_TRUE(station.command.checkCapacity);
    EXPECT_TRUE(station.command.yes);
    EXPECT_EQ(station.command.image, "x.img");
    EXPECT_EQ(ParseArguments({"station", "x.img"}).command.copies, 0u) << "until stopped";

    const struct {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{"station"}, "station needs an image file"},
        {{"station", "x.img", "/dev/sdb"}, "station takes no drives"},
        {{"station", "--all", "x.img"}, "unknown option '--all' for station"},
        {{"station", "--copies", "0", "x.img"}, "--copies takes a whole number"},
        {{"station", "--copies=many", "x.img"}, "--copies takes a whole number"},
        {{"station", "x.img", "--copies"}, "--copies needs a number"},
        {{"station", "x.img", "--report"}, "--report needs a file name"},
        {{"write", "--copies", "2", "x.img", "1"}, "unknown option '--copies' for write"},
        {{"station", "--database", "host=/tmp password=secret", "x.img"}, "--database holds a password"},
        {{"station", "--database=postgresql://user:secret@localhost/db", "x.img"}, "--database holds a password"},
        {{"station", "--database", "host", "x.img"}, "--database is no connection string"},
        {{"station", "x.img", "--database"}, "--database needs a connection string"},
        {{"station", "--station=", "x.img"}, "--station needs a name"},
        {{"write", "--slots", "s", "x.img", "1"}, "unknown option '--slots' for write"},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseArguments(c.arguments).error.rfind(c.error, 0), 0u) << ParseArguments(c.arguments).error;
    EXPECT_NE(HelpText(Verb::Station).find("--report FILE"), std::string::npos);
    for (const auto& c : cases) EXPECT_EQ(ParseArguments(c.arguments).error.find("secret"), std::string::npos);
    Parsed shared = ParseArguments({"station", "--database", "host=/run/postgresql dbname=copies", "--station", "B",
                                    "--slots", "s.txt", "x.img"});
    ASSERT_EQ(shared.error, "");
    EXPECT_EQ(shared.command.database, "host=/run/postgresql dbname=copies");
    EXPECT_EQ(shared.command.station, "B");
    EXPECT_EQ(shared.command.slots, "s.txt");
}

TEST(StationCount, WithAndWithoutANumberOfCopies) {
    EXPECT_EQ(CountText(3, 20, 1, 0, 2), "3 of 20 copies done, 1 failed, 2 running");
    EXPECT_EQ(CountText(3, 0, 1, 0, 2), "3 copies done, 1 failed, 2 running");
    EXPECT_EQ(CountText(0, 0, 0, 2, 0), "0 copies done, 0 failed, 2 aborted, 0 running");
    EXPECT_EQ(CountText(3, 20, 1, 0, 2, {"7"}), "3 of 20 copies done, 1 failed: slot 7, 2 running");
    EXPECT_EQ(CountText(3, 0, 3, 0, 0, {"2", "7", "12"}), "3 copies done, 3 failed: slots 2, 7 and 12, 0 running");
}

// A slot file: "PORT LABEL" lines, comments and blank lines; what is wrong
// with a bad one is told with its line.
TEST(StationSlots, FileReadAndBadFilesRefused) {
    test::TempDir folder;
    const std::string path = folder / "slots";
    const auto write = [&](const std::string& text) {
        FILE* file = std::fopen(path.c_str(), "wb");
        std::fputs(text.c_str(), file);
        std::fclose(file);
    };
    write("# hub A\n2-1.4.2 7\n\n  2-1.4.3\tTop left  \r\n3-2 12\n");
    SlotNames slots;
    ASSERT_EQ(slots.Read(path), "");
    EXPECT_EQ(slots.LabelOf("2-1.4.2"), "7");
    EXPECT_EQ(slots.LabelOf("2-1.4.3"), "Top left");
    EXPECT_EQ(slots.LabelOf("3-2"), "12");
    EXPECT_EQ(slots.LabelOf("2-1.4"), "");
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"2-1 1\nsdb 2\n", "line 2: 'sdb' is no USB port path"},
        {"2-1.\n", "line 1: '2-1.' is no USB port path"},
        {"2-1\n", "line 1: port 2-1 has no label"},
        {"2-1 1\n2-1 2\n", "line 2: port 2-1 is named twice"},
        {"2-1 1\n2-2 1\n", "line 2: label '1' names two ports"},
    };
    for (const auto& c : cases) {
        write(c.text);
        const std::string error = SlotNames().Read(path);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
    EXPECT_NE(SlotNames().Read(folder / "none").find("Cannot read the slot file"), std::string::npos);
}

TEST(StationRecordCsv, FieldsAreQuotedWhereTheyMustBe) {
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {" padded ", "\" padded \""},
    };
    for (const auto& c : cases) EXPECT_EQ(CsvField(c.text), c.field) << c.text;

    RecordLine line;
    line.time = "T";
    line.serial = "S,1";
    line.model = "M \"2\"";
    line.size = 8;
    line.image = "/i\nj.img";
    line.imageSize = 9;
    line.result = "Done";
    const auto rows = ParseCsv(std::string(RecordHeader) + "\n" + CsvLine(line) + "\n" + "cut,short");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], (std::vector<std::string>{"T", "S,1", "", "M \"2\"", "8", "/i\nj.img", "9", "Done", "", "", "",
                                                 "", "", "", "", "", "", "", ""}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"cut", "short"}));

    // A quote opens quoting at the start of a field only.
    const struct {
        const char* text;
        std::vector<std::vector<std::string>> rows;
    } quoting[] = {
        {"a,b\"c,d\n", {{"a", "b\"c", "d"}}},
        {"5\" stick,\"x\"\n", {{"5\" stick", "x"}}},
        {"\"two\nlines\",e\nf\n", {{"two\nlines", "e"}, {"f"}}},
        {"Done,\"Done, ver", {{"Done", "Done, ver"}}},
    };
    for (const auto& c : quoting) EXPECT_EQ(ParseCsv(c.text), c.rows) << c.text;
}

TEST(StationRecordFile, HeaderOnceDoneLinesTakenInAndOtherFilesRefused) {
    test::TempDir folder;
    const std::string path = folder / "record.csv";
    {
        StationRecord record;
        ASSERT_EQ(record.Open(path), "");
        RecordLine done{"T",   "SER", "V",       "M",   8,    "/a.img", 5,     "Done", "",       "1.0",
                        "X",   "Y",   "2-1.4.2", "7",   "ab", "30.5",   "480", "fake", "no"};
        RecordLine failed{"T", "BAD", "V", "M", 8, "/a.img", 5, "Failed", "Write error.", "", "", "", "", "", "",
                          "",  "",    "",  ""};
        ASSERT_TRUE(record.Append(done));
        ASSERT_TRUE(record.Append(failed));
        EXPECT_TRUE(record.AlreadyWritten("SER", "/a.img", 5));
    }
    // A power cut in the middle of a line: the cut line is set aside.
    {
        FILE* file = std::fopen(path.c_str(), "ab");
        std::fputs("T,CUT,V,M,8,/a.img,5,Do", file);
        std::fclose(file);
    }
    StationRecord again;
    ASSERT_EQ(again.Open(path), "");
    EXPECT_TRUE(again.AlreadyWritten("SER", "/a.img", 5));
    EXPECT_FALSE(again.AlreadyWritten("SER", "/b.img", 5)) << "another image";
    EXPECT_FALSE(again.AlreadyWritten("SER", "/a.img", 6)) << "the image changed size";
    EXPECT_FALSE(again.AlreadyWritten("BAD", "/a.img", 5)) << "only Done lines count";
    EXPECT_FALSE(again.AlreadyWritten("", "/a.img", 5));
    ASSERT_TRUE(again.Append(
        {"T", "NEW", "", "", 8, "/a.img", 5, "Skipped", "already written", "", "", "", "", "", "", "", "", "", ""}));
    const auto rows = ParseCsv(test::ReadTextFile(path));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].size(), 19u);
    EXPECT_EQ(rows[1], (std::vector<std::string>{"T", "SER", "V", "M", "8", "/a.img", "5", "Done", "", "1.0", "X", "Y",
                                                 "2-1.4.2", "7", "ab", "30.5", "480", "fake", "no"}));
    EXPECT_EQ(rows[3][1], "NEW");
    EXPECT_EQ(test::ReadTextFile(path + ".partial"), "T,CUT,V,M,8,/a.img,5,Do\n");

    // A record from before the port, slot and identity columns goes on
    // with its own twelve.
    const std::string older = folder / "older.csv";
    {
        FILE* file = std::fopen(older.c_str(), "wb");
        std::fputs((std::string(ShortRecordHeader) + "\nT,OLD,V,M,8,/a.img,5,Done,,1.0,X,Y\n").c_str(), file);
        std::fclose(file);
    }
    StationRecord shortRecord;
    ASSERT_EQ(shortRecord.Open(older), "");
    EXPECT_TRUE(shortRecord.AlreadyWritten("OLD", "/a.img", 5));
    ASSERT_TRUE(shortRecord.Append(
        {"T", "SER", "V", "M", 8, "/a.img", 5, "Done", "", "1.0", "X", "Y", "2-1.4.2", "7", "ab", "", "", "", ""}));
    const auto olderRows = ParseCsv(test::ReadTextFile(older));
    ASSERT_EQ(olderRows.size(), 3u);
    EXPECT_EQ(olderRows[2].size(), 12u);
    EXPECT_EQ(olderRows[2][1], "SER");

    // One from before the sticks' health goes on with its fifteen, its
    // lines untouched.
    const std::string beforeHealth = folder / "before-health.csv";
    const std::string earlier = std::string(RecordHeaderWithoutHealth) + "\nT,OLD,V,M,8,/a.img,5,Done,,1.0,X,Y,,,ab\n";
    {
        FILE* file = std::fopen(beforeHealth.c_str(), "wb");
        std::fputs(earlier.c_str(), file);
        std::fclose(file);
    }
    StationRecord fifteen;
    ASSERT_EQ(fifteen.Open(beforeHealth), "");
    EXPECT_TRUE(fifteen.AlreadyWritten("OLD", "/a.img", 5));
    ASSERT_TRUE(fifteen.Append(
        {"T", "SER", "V", "M", 8, "/a.img", 5, "Done", "", "2.0", "X", "Y", "2-1.4.2", "7", "ab", "30.5", "480", "", "no"}));
    EXPECT_EQ(test::ReadTextFile(beforeHealth), earlier + "T,SER,V,M,8,/a.img,5,Done,,2.0,X,Y,2-1.4.2,7,ab\n");

    const std::string other = folder / "notes.txt";
    {
        FILE* file = std::fopen(other.c_str(), "wb");
        std::fputs("my notes\n", file);
        std::fclose(file);
    }
    StationRecord refused;
    EXPECT_NE(refused.Open(other).find("is not a station record"), std::string::npos);
    EXPECT_EQ(test::ReadTextFile(other), "my notes\n");
}

// The slow threshold's history: the write rates of the last Done lines,
// the file's first and then the station's own, 20 at most; other lines and
// rates that are no number do not count.
TEST(StationRecordFile, RecentRatesAreTheLastDoneLines) {
    test::TempDir folder;
    const std::string path = folder / "record.csv";
    std::string text = std::string(RecordHeader) + "\n";
    for (int i = 1; i <= 25; ++i)
        text += "T,S" + std::to_string(i) + ",V,M,8,/a.img,5,Done,," + std::to_string(i) + ".0,X,Y,,,,,,,\n";
    text += "T,F,V,M,8,/a.img,5,Failed,Write error.,99.0,,,,,,,,,\n";
    text += "T,G,V,M,8,/a.img,5,Done,,fast,X,Y,,,,,,,\n";
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
    StationRecord record;
    ASSERT_EQ(record.Open(path), "");
    std::vector<double> expected;
    for (int i = 6; i <= 25; ++i) expected.push_back(i);
    EXPECT_EQ(record.RecentRates(), expected);
    ASSERT_TRUE(record.Append({"T", "NEW", "V", "M", 8, "/a.img", 5, "Done", "", "40.5", "X", "Y", "", "", "", "", "", "", ""}));
    expected.erase(expected.begin());
    expected.push_back(40.5);
    EXPECT_EQ(record.RecentRates(), expected);
}

// A power cut leaves a last line cut short, inside a quoted field (that
// may span lines) or not: on opening it is set aside in a .partial beside
// the record, and the lines appended afterwards are records of their own.
TEST(StationRecordFile, ACutLastLineIsSetAsideBeforeAnythingIsAppended) {
    const char* cuts[] = {
        "T,CUT,V,M,8,/a.img,5,Done,\"Done, ver",
        "T,CUT,V,M,8,/a.img,5,Done,\"two\nlines, cut",
        "T,CUT,V,M,8,/a.img,5,Done,\"said \"\"ok",
        "T,CUT,V,M,8,/a.img,5,Done,",
    };
    const RecordLine fresh{"T", "NEW", "V", "M", 8, "/a.img", 5, "Done", "", "1.0", "X", "Y", "", "", "", "", "", "", ""};
    for (const char* cut : cuts) {
        test::TempDir folder;
        const std::string path = folder / "record.csv";
        const std::string whole = std::string(RecordHeader) + "\nT,SER,V,M,8,/a.img,5,Done,,1.0,X,Y,,,,,,,\n";
        {
            FILE* file = std::fopen(path.c_str(), "wb");
            std::fputs((whole + cut).c_str(), file);
            std::fclose(file);
        }
        {
            StationRecord record;
            ASSERT_EQ(record.Open(path), "") << cut;
            EXPECT_EQ(test::ReadTextFile(path), whole) << cut;
            ASSERT_TRUE(record.Append(fresh));
        }
        StationRecord again;
        ASSERT_EQ(again.Open(path), "") << cut;
        EXPECT_TRUE(again.AlreadyWritten("SER", "/a.img", 5)) << cut;
        EXPECT_TRUE(again.AlreadyWritten("NEW", "/a.img", 5)) << cut;
        EXPECT_EQ(test::ReadTextFile(path), whole + CsvLine(fresh) + "\n") << cut;
        EXPECT_EQ(test::ReadTextFile(path + ".partial"), std::string(cut) + "\n") << "set aside once: " << cut;
    }
}

}  // namespace
}  // namespace tarnwick::cli
