// The command line of tarnwick-cli and the JSON strings of its list.
#include <gtest/gtest.h>

#include "cli/CliCommand.h"
#include "cli/DriveList.h"

namespace tarnwick::cli {
namespace {

// Each parse that is inspected closely first asserts an empty error, so a rejected command line
// shows its message instead of a string of misleading field mismatches.
TEST(CliParse, ActionsTheirOptionsAndDefaults) {
    // Options may stand before the action or between it and its operands. Of the plain arguments
    // after "write", the first is the image and the rest are drives, kept as text whether they are
    // device paths or numbers.
    Parsed write = ParseArguments({"-d", "write", "--no-verify", "--extend", "x.img", "/dev/sdb", "3"});
    ASSERT_EQ(write.error, "");
    EXPECT_EQ(write.command.verb, Verb::Write);
    EXPECT_FALSE(write.command.verify);
    EXPECT_TRUE(write.command.extend);
    EXPECT_TRUE(write.command.debug);
    EXPECT_EQ(write.command.image, "x.img");
    EXPECT_EQ(write.command.drives, (std::vector<std::string>{"/dev/sdb", "3"}));
    EXPECT_FALSE(write.command.checkCapacity);
    EXPECT_TRUE(write.command.useBlockMap);
    Parsed checked = ParseArguments({"write", "--check-capacity", "--no-bmap", "x.img", "1"});
    ASSERT_EQ(checked.error, "");
    EXPECT_TRUE(checked.command.checkCapacity);
    EXPECT_FALSE(checked.command.useBlockMap);
    EXPECT_TRUE(ParseArguments({"reformat", "--check-capacity", "1"}).command.checkCapacity);
    // The digest mixes upper and lower case on purpose: the parser accepts both and stores lower
    // case, so later comparisons need only one form.
    const std::string digest = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";
    Parsed sha = ParseArguments({"write", "--sha256", digest, "https://example.org/x.img.xz", "1"});
    ASSERT_EQ(sha.error, "");
    EXPECT_EQ(sha.command.sha256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    EXPECT_EQ(sha.command.image, "https://example.org/x.img.xz");
    // A value may follow its option as the next argument or after an equals sign, with the same
    // result.
    EXPECT_EQ(ParseArguments({"station", "--sha256=" + digest, "x.img"}).command.sha256.size(), 64u);

    Parsed zero = ParseArguments({"zero", "--all", "-L", "--interval=2"});
    ASSERT_EQ(zero.error, "");
    EXPECT_TRUE(zero.command.all);
    EXPECT_TRUE(zero.command.logFile);  // -l in either case, as the window takes it
    EXPECT_FALSE(zero.command.bootOnly);
    EXPECT_EQ(zero.command.interval, 2);

    EXPECT_TRUE(ParseArguments({"create", "--overwrite", "out.img", "1"}).command.overwrite);
    // After "--" nothing is read as an option, so a drive name that starts with a dash gets
    // through.
    Parsed create = ParseArguments({"create", "--yes", "out.img", "--", "-odd-name"});
    ASSERT_EQ(create.error, "");
    EXPECT_TRUE(create.command.verify);
    EXPECT_TRUE(create.command.yes);
    EXPECT_EQ(create.command.drives, std::vector<std::string>{"-odd-name"});

    // One argument list serves all four actions although they take different operands, so only the
    // json flag is checked here and not the error.
    for (const char* verb : {"write", "create", "zero", "reformat"})
        EXPECT_TRUE(ParseArguments({verb, "--json", "x.img", "1"}).command.json) << verb;
    const struct {
        const char* address;
        const char* host;
        int port;
    } listens[] = {{"8080", "127.0.0.1", 8080}, {"0", "127.0.0.1", 0}, {"0.0.0.0:80", "0.0.0.0", 80}, {"[::1]:9", "::1", 9}};
    for (const auto& l : listens) {
        Parsed station = ParseArguments({"station", "--json", "--http", l.address, "--slow-below=2.5", "x.img"});
        ASSERT_EQ(station.error, "") << l.address;
        EXPECT_EQ(station.command.httpHost, l.host);
        EXPECT_EQ(station.command.httpPort, l.port);
        EXPECT_TRUE(station.command.json);
        // The rate 2.5 has an exact binary form, so comparing for equality is reliable here.
        EXPECT_EQ(station.command.slowBelow, 2.5);
    }
    EXPECT_EQ(ParseArguments({"station", "x.img"}).command.httpPort, -1) << "no page unless asked for";
    Parsed line = ParseArguments({"line", "--database", "dbname=copies", "--http", "[::1]:8080"});
    ASSERT_EQ(line.error, "");
    EXPECT_EQ(line.command.verb, Verb::Line);
    EXPECT_EQ(line.command.httpHost, "::1");
    EXPECT_EQ(line.command.database, "dbname=copies");

    EXPECT_TRUE(ParseArguments({"reformat", "--help"}).command.help);
    // With "help" in front, the verb becomes the action asked about, so the caller can pick the
    // matching help text.
    EXPECT_EQ(ParseArguments({"help", "zero"}).command.verb, Verb::Zero);
}

// Each case pairs a command line with the start of its expected message. Together they pin that an
// option is refused for an action that has no use for it, that a missing operand or value is
// named, and that bad values are turned down. For --http the port ends at 65535, a host name is no
// address, and "::1:80" is refused because without brackets the port cannot be told from the
// address.
TEST(CliParse, UsageErrors) {
    const struct {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{}, "no action given"},
        {{"frob"}, "unknown action 'frob'"},
        {{"write"}, "write needs an image file"},
        {{"write", "x.img"}, "write needs at least one drive"},
        {{"zero", "--all", "/dev/sdb"}, "name drives or give --all, not both"},
        {{"zero", "--extend", "/dev/sdb"}, "unknown option '--extend' for zero"},
        {{"reformat", "--boot-only", "1"}, "unknown option '--boot-only' for reformat"},
        {{"create", "--check-capacity", "x.img", "1"}, "unknown option '--check-capacity' for create"},
        {{"zero", "--no-bmap", "1"}, "unknown option '--no-bmap' for zero"},
        {{"write", "--overwrite", "x.img", "1"}, "unknown option '--overwrite' for write"},
        {{"list", "/dev/sdb"}, "list takes no drives"},
        {{"zero", "--interval", "0", "1"}, "--interval takes whole seconds"},
        {{"write", "--sha256", "abc", "x.img", "1"}, "--sha256 takes 64 hexadecimal digits, not 'abc'"},
        {{"write", "x.img", "1", "--sha256"}, "--sha256 needs the image's SHA-256"},
        {{"create", "--sha256", std::string(64, 'a'), "x.img", "1"}, "unknown option '--sha256' for create"},
        {{"write", "--http", "8080", "x.img", "1"}, "unknown option '--http' for write"},
        {{"station", "x.img", "--http"}, "--http needs a port"},
        {{"station", "--http", "65536", "x.img"}, "--http takes [ADDR:]PORT"},
        {{"station", "--http", "-1", "x.img"}, "--http takes [ADDR:]PORT"},
        {{"station", "--http", "host.example:80", "x.img"}, "--http takes [ADDR:]PORT"},
        {{"station", "--http", "::1:80", "x.img"}, "--http takes [ADDR:]PORT"},
        {{"station", "--http", "1.2.3.4:", "x.img"}, "--http takes [ADDR:]PORT"},
        {{"station", "--slow-below", "0", "x.img"}, "--slow-below takes a rate in MB/sec above 0"},
        {{"station", "--slow-below", "fast", "x.img"}, "--slow-below takes a rate in MB/sec above 0"},
        {{"write", "--slow-below", "3", "x.img", "1"}, "unknown option '--slow-below' for write"},
        {{"line", "--http", "0"}, "line needs --database CONNINFO"},
        {{"line", "--database", "dbname=copies"}, "line needs --http [ADDR:]PORT or --json"},
        {{"line", "--database", "dbname=copies", "--http", "0", "x.img"}, "line takes no image and no drives"},
        {{"line", "--copies", "3"}, "unknown option '--copies' for line"},
        {{"line", "--database", "password=x", "--json"}, "--database holds a password"},
    };
    for (const auto& c : cases) {
        Parsed parsed = ParseArguments(c.arguments);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test and the message may go on after the expected part. An empty error gives
        // npos, so a command line that is wrongly accepted fails too.
        EXPECT_EQ(parsed.error.rfind(c.error, 0), 0u) << parsed.error;
    }
}

TEST(CliParse, HelpOfEveryActionNamesItsOptions) {
    EXPECT_NE(HelpText(Verb::Write).find("--extend"), std::string::npos);
    EXPECT_NE(HelpText(Verb::Zero).find("--boot-only"), std::string::npos);
    for (Verb verb : {Verb::Write, Verb::Zero, Verb::Reformat, Verb::Station})
        EXPECT_NE(HelpText(verb).find("--check-capacity"), std::string::npos);
    EXPECT_NE(HelpText(Verb::List).find("--json"), std::string::npos);
    // Verb::None stands for the general help, which must explain the exit status as the listed
    // actions do.
    for (Verb verb : {Verb::None, Verb::Write, Verb::Create, Verb::Zero, Verb::Reformat})
        EXPECT_NE(HelpText(verb).find("Exit status"), std::string::npos);
}

// JsonString returns the quotes as part of its result, so the expected strings start and end with
// one.
TEST(CliJson, StringsAreEscapedAndStayUtf8) {
    EXPECT_EQ(JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(JsonString("Caf\xC3\xA9"), "\"Caf\xC3\xA9\"");
    // The byte FF never occurs in UTF-8. It is replaced by EF BF BD, the encoding of U+FFFD, so
    // the output stays valid UTF-8.
    EXPECT_EQ(JsonString("bad\xFF"), "\"bad\xEF\xBF\xBD\"");
    // E2 82 begins a three-byte character that is cut off. Each stray byte gets its own
    // replacement, hence two of them.
    EXPECT_EQ(JsonString("cut\xE2\x82"), "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tarnwick::cli
