/*
 * Turns the words of a command line into a Command, or into one error text, and holds the help
 * text of each action. ParseArguments walks the words once from left to right: the first word that
 * is no option picks the verb, and what follows is judged against that verb, so an action's own
 * options must come after its name. Values are checked as they are read, and the first problem
 * ends the parse. After the loop the remaining operands are split into image and drives, and the
 * rules that need the whole line are checked.
 */
#include "cli/CliCommand.h"

#include <arpa/inet.h>
#include <strings.h>

#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>

#include "common/Text.h"
#include "image/ByteStream.h"

namespace tarnwick::cli {

namespace {

struct VerbName {
    const char* name;
    Verb verb;
};
// Read in both directions: ParseArguments goes from the typed word to the verb, NameOf back from
// the verb to the word for its messages. A new action needs an entry here before it can be typed.
constexpr VerbName Verbs[] = {
    {"list", Verb::List}, {"write", Verb::Write}, {"create", Verb::Create}, {"zero", Verb::Zero}, {"reformat", Verb::Reformat},
    {"station", Verb::Station}, {"line", Verb::Line},
};

const char* NameOf(Verb verb) {
    for (const auto& v : Verbs)
        if (v.verb == verb) return v.name;
    // Reached for Verb::None, which has no entry in the table.
    return "";
}

// Decides two things: which verbs accept --verify and --no-verify, and for which ParseArguments
// takes the first operand as the image. For create that operand names the file to be made, not one
// to be read.
bool TakesImage(Verb verb) { return verb == Verb::Write || verb == Verb::Create || verb == Verb::Station; }
// The actions that work on drives, as opposed to list and line, which only show something.
// TakeOption builds on this to decide who may be given --yes, --all and --check-capacity.
bool Runs(Verb verb) { return verb != Verb::None && verb != Verb::List && verb != Verb::Line; }
// The options the station and the line's server share.
bool StationOrLine(Verb verb) { return verb == Verb::Station || verb == Verb::Line; }

// Whether `option` belongs to `verb`; sets it in `command` when it does.
bool TakeOption(const std::string& option, Command& command) {
    // Handles the options without a value; those with one are taken in ParseArguments before it
    // gets here. Where a flag is switched on, the assignment is itself the return value: "return
    // command.json = true" sets the field and reports the option as taken.
    const Verb verb = command.verb;
    if (option == "--json" && verb != Verb::None) return command.json = true;
    // Both spellings write the same field, so the last one given wins: "--no-verify --verify"
    // leaves verification on.
    if ((option == "--verify" || option == "--no-verify") && TakesImage(verb)) {
        command.verify = option == "--verify";
        return true;
    }
    if (option == "--extend" && verb == Verb::Write) return command.extend = true;
    if (option == "--overwrite" && verb == Verb::Create) return command.overwrite = true;
    if (option == "--boot-only" && verb == Verb::Zero) return command.bootOnly = true;
    if ((option == "--yes" || option == "-y") && Runs(verb)) return command.yes = true;
    // Station is left out because it takes the drives plugged in while it runs, so there is no set
    // of drives to choose at the start.
    if (option == "--all" && Runs(verb) && verb != Verb::Station) return command.all = true;
    // The conditions together leave write, zero, reformat and station.
    if (option == "--check-capacity" && verb != Verb::Create && verb != Verb::List && Runs(verb))
        return command.checkCapacity = true;
    // This option switches a field off, so the short form used for the others would not do:
    // "return command.useBlockMap = false" would return false, and the caller would report the
    // option as unknown.
    if (option == "--no-bmap" && (verb == Verb::Write || verb == Verb::Station)) {
        command.useBlockMap = false;
        return true;
    }
    if (option == "--require-signed-bmap" && (verb == Verb::Write || verb == Verb::Station))
        return command.requireSignedBmap = true;
    if (option == "--plain" && verb == Verb::Create) return command.plain = true;
    if (option == "--netrc" && (verb == Verb::Write || verb == Verb::Station)) return command.netrc = true;
    // Covers an option nobody knows as well as one that belongs to another verb, such as --extend
    // with zero; the caller words both as unknown for that verb.
    return false;
}

// The value of `name` at arguments[i]: "--name VALUE" (i moves on) or
// "--name=VALUE". False when it is missing.
bool TakeValue(const std::vector<std::string>& arguments, size_t& i, const std::string& name, std::string& value) {
    // The caller must already have matched arguments[i] as either exactly `name` or `name`
    // followed by "=", because the second form is cut by length without looking again.
    if (arguments[i] == name) {
        if (i + 1 >= arguments.size()) return false;
        // The following word is taken as it stands, even when it begins with a dash: "--report
        // --json" names a report file called --json. Moving i here keeps the caller's loop from
        // reading the value again as an operand.
        value = arguments[++i];
        return true;
    }
    // With "--copies=5" the name has 8 characters, so the value starts at index 9, after the
    // equals sign. "--copies=" gives an empty value and still returns true, which is why the
    // callers test for empty themselves.
    value = arguments[i].substr(name.size() + 1);
    return true;
}

// A connection string libpq can read and that holds no password: a password
// on the command line is in the process list for every user to read.
std::string DatabaseProblem(const std::string& conninfo) {
    char* error = nullptr;
    // Only parses the string and makes no connection. It fills in values for what the string
    // itself gives and adds nothing from the environment, so a password in PGPASSWORD does not
    // trigger the refusal below.
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (!options) {
        // libpq's own words quote the string, and a malformed one may hold
        // a password: they are not shown.
        PQfreemem(error);
        return "--database is no connection string libpq can read (key=value pairs, or a postgresql:// URI)";
    }
    // The array lists every option libpq knows and ends with a null keyword. An option the string
    // does not mention has a null val, and "password=" has an empty one; neither counts as holding
    // a password.
    bool password = false;
    for (const PQconninfoOption* option = options; option->keyword; ++option)
        if (std::string(option->keyword) == "password" && option->val && *option->val) password = true;
    // Freed before the result is looked at, so both returns below leave nothing allocated; the
    // flag carries the answer past this point.
    PQconninfoFree(options);
    if (password)
        return "--database holds a password, which every user can read in the process list: nothing was done. "
               "Give the password in PGPASSWORD or in a password file (~/.pgpass, or passfile=FILE in the "
               "connection string) instead";
    return {};
}

}  // namespace

// Station falls to the default on purpose of its work: it writes the image to each drive just as
// write does. The verbs that run no job, list, line and none, land there too, so the result means
// something only for a verb that runs one.
ActionType ActionOf(Verb verb) {
    switch (verb) {
        case Verb::Create: return ActionType::Create;
        case Verb::Zero: return ActionType::Zero;
        case Verb::Reformat: return ActionType::Reformat;
        default: return ActionType::Write;
    }
}

// Returns an empty string on success and the message otherwise. host and port are assigned only at
// the very end, so a refused text leaves the caller's values as they were.
std::string ParseListenAddress(const std::string& text, std::string& host, int& port) {
    const std::string bad = "--http takes [ADDR:]PORT (8080, 192.168.1.20:8080, [::1]:8080), not '" + Printable(text) + "'";
    // A port alone keeps this default, so the page is reachable from the same machine only unless
    // an address is given.
    std::string address = "127.0.0.1";
    std::string number = text;
    // Split at the last colon, because an IPv6 address has colons of its own. "[::1]:8080" gives
    // "[::1]" and "8080"; ":8080" gives an empty address, which inet_pton turns down.
    if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        address = text.substr(0, colon);
        number = text.substr(colon + 1);
        // The brackets choose the address family. "::1:8080" without them splits into "::1" and
        // "8080", is tested as IPv4 and refused, so an IPv6 address has to be bracketed. The size
        // test keeps "[]" from being stripped to nothing.
        const bool bracketed = address.size() > 2 && address.front() == '[' && address.back() == ']';
        if (bracketed) address = address.substr(1, address.size() - 2);
        // Room for the larger of the two, an IPv6 address of 16 bytes. The binary form is not used
        // afterwards: the call serves as a syntax check, and it accepts numeric addresses only, so
        // a host name is refused without a lookup.
        unsigned char bytes[16];
        if (bracketed ? inet_pton(AF_INET6, address.c_str(), bytes) != 1 : inet_pton(AF_INET, address.c_str(), bytes) != 1)
            return bad;
    }
    char* end = nullptr;
    const long value = std::strtol(number.c_str(), &end, 10);
    // strtol would skip leading blanks and accept a sign, so the first character must be a digit.
    // The limit of five characters keeps the number far from overflow: "99999" is still read
    // correctly and then fails the range. Port 0 passes, since it asks for any free port.
    if (number.empty() || number.size() > 5 || *end != '\0' || !std::isdigit(static_cast<unsigned char>(number[0])) ||
        value < 0 || value > 65535)
        return bad;
    host = address;
    port = static_cast<int>(value);
    return {};
}

// On failure error is set and command holds whatever was read up to that point, so a caller must
// look at error first.
Parsed ParseArguments(const std::vector<std::string>& arguments) {
    Parsed parsed;
    Command& command = parsed.command;
    std::vector<std::string> operands;
    bool optionsEnd = false;
    // Returns a copy of parsed with the error in it, which lets each check below leave the
    // function in a single statement.
    auto fail = [&](std::string error) {
        parsed.error = std::move(error);
        return parsed;
    };

    for (size_t i = 0; i < arguments.size(); ++i) {
        // The reference stays on the option's own word even when TakeValue moves i on to the
        // value.
        const std::string& argument = arguments[i];
        // A lone "-" counts as an operand, and after "--" so does everything else, which lets an
        // image name begin with a dash.
        const bool option = !optionsEnd && argument.size() > 1 && argument[0] == '-';
        if (!option) {
            if (command.verb == Verb::None) {
                // Does not set the verb, so the search for one goes on: "help write" ends with
                // help set and the verb Write, the same as "write --help". Once a verb is known,
                // the word help is an ordinary operand.
                if (argument == "help") {
                    command.help = true;
                    continue;
                }
                for (const auto& v : Verbs)
                    if (argument == v.name) command.verb = v.verb;
                // Still None means that no name in the table matched. After help the message
                // speaks of a missing action, as the word was asked about rather than run.
                if (command.verb == Verb::None) {
                    if (command.help) return fail("no such action: " + Printable(argument));
                    return fail("unknown action '" + Printable(argument) + "'");
                }
                continue;
            }
            // Kept in order without a look at what it is; which one is the image and which are
            // drives is settled after the loop.
            operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnd = true;
        } else if (strcasecmp(argument.c_str(), "-l") == 0) {
            // Tested before the verb's own options, so -l, -d and -h work on either side of the
            // action's name. The first two are also accepted as capitals.
            command.logFile = true;
        } else if (strcasecmp(argument.c_str(), "-d") == 0) {
            command.debug = true;
        } else if (argument == "-h" || argument == "--help") {
            // Does not end the loop: the words after it are still checked, so a mistyped option is
            // reported even when help is asked for.
            command.help = true;
        } else if (argument == "--version" && command.verb == Verb::None) {
            // Accepted only before an action; after one it falls through to TakeOption, which does
            // not know it.
            command.version = true;
        } else if (command.verb == Verb::Station && (argument == "--copies" || argument.rfind("--copies=", 0) == 0)) {
            // The rfind in the condition above, with start position 0, is a test for a prefix. The
            // prefix includes the equals sign, so "--copies5" does not match and ends up as an
            // unknown option.
            std::string value;
            if (!TakeValue(arguments, i, "--copies", value)) return fail("--copies needs a number of copies");
            char* end = nullptr;
            long copies = std::strtol(value.c_str(), &end, 10);
            // A number too large for long comes back from strtol as the largest long, so the upper
            // limit catches that as well. "5x" stops at the x and fails the test on end.
            if (value.empty() || *end != '\0' || copies < 1 || copies > 1000000)
                return fail("--copies takes a whole number from 1 to 1000000, not '" + Printable(value) + "'");
            command.copies = static_cast<unsigned>(copies);
        } else if (command.verb == Verb::Station &&
                   (argument == "--slow-below" || argument.rfind("--slow-below=", 0) == 0)) {
            std::string value;
            if (!TakeValue(arguments, i, "--slow-below", value)) return fail("--slow-below needs a rate in MB/sec");
            char* end = nullptr;
            const double rate = std::strtod(value.c_str(), &end);
            // Written as !(rate > 0) so that a value that is not a number fails too, which rate <=
            // 0 would let through. The first character must be a digit, which refuses "inf" and
            // signs, and also ".5", which has to be given as "0.5".
            if (value.empty() || *end != '\0' || !(rate > 0) || rate > 100000 || !std::isdigit(static_cast<unsigned char>(value[0])))
                return fail("--slow-below takes a rate in MB/sec above 0 (as 8 or 2.5), not '" + Printable(value) + "'");
            command.slowBelow = rate;
        } else if (command.verb == Verb::Station && (argument == "--report" || argument.rfind("--report=", 0) == 0)) {
            // The value goes straight into the command; the second test refuses "--report=" and an
            // empty word, which TakeValue lets pass.
            if (!TakeValue(arguments, i, "--report", command.report) || command.report.empty())
                return fail("--report needs a file name");
        } else if ((command.verb == Verb::Station || command.verb == Verb::List) &&
                   (argument == "--slots" || argument.rfind("--slots=", 0) == 0)) {
            if (!TakeValue(arguments, i, "--slots", command.slots) || command.slots.empty())
                return fail("--slots needs a file name");
        } else if (StationOrLine(command.verb) && (argument == "--database" || argument.rfind("--database=", 0) == 0)) {
            if (!TakeValue(arguments, i, "--database", command.database) || command.database.empty())
                return fail("--database needs a connection string (as 'host=/run/postgresql dbname=copies')");
            if (std::string problem = DatabaseProblem(command.database); !problem.empty()) return fail(problem);
        } else if (command.verb == Verb::Station && (argument == "--station" || argument.rfind("--station=", 0) == 0)) {
            if (!TakeValue(arguments, i, "--station", command.station) || command.station.empty())
                return fail("--station needs a name");
            // The length is counted in bytes, so a letter that takes two bytes in UTF-8 counts
            // twice. Comparing the name with its Printable form refuses a name that Printable
            // would have to change, instead of quietly storing another one.
            if (command.station.size() > 200 || Printable(command.station) != command.station)
                return fail("--station takes a name of printable characters, at most 200 bytes");
        } else if (StationOrLine(command.verb) && (argument == "--http" || argument.rfind("--http=", 0) == 0)) {
            std::string value;
            if (!TakeValue(arguments, i, "--http", value))
                return fail("--http needs a port to serve the station's page on ([ADDR:]PORT)");
            if (std::string problem = ParseListenAddress(value, command.httpHost, command.httpPort); !problem.empty())
                return fail(problem);
        } else if ((command.verb == Verb::Write || command.verb == Verb::Station) &&
                   (argument == "--sha256" || argument.rfind("--sha256=", 0) == 0)) {
            std::string value;
            if (!TakeValue(arguments, i, "--sha256", value)) return fail("--sha256 needs the image's SHA-256 in hex");
            if (!IsSha256Hex(value))
                return fail("--sha256 takes 64 hexadecimal digits, not '" + Printable(value) + "'");
            // Stored in lower case whichever way it was typed, so that one digest has one spelling
            // from here on. The cast to unsigned char is needed because tolower is undefined for
            // other negative values.
            for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            command.sha256 = value;
        } else if (argument == "--interval" || argument.rfind("--interval=", 0) == 0) {
            // Not tied to a verb, unlike the options above, so it may also stand before the
            // action's name.
            std::string value;
            if (!TakeValue(arguments, i, "--interval", value)) return fail("--interval needs a number of seconds");
            char* end = nullptr;
            long seconds = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || seconds < 1 || seconds > 3600)
                return fail("--interval takes whole seconds from 1 to 3600, not '" + Printable(value) + "'");
            command.interval = static_cast<int>(seconds);
        } else if (!TakeOption(argument, command)) {
            // An option that belongs to an action ends here when it comes too early: in "--yes
            // write" the verb is not known yet when --yes is read, and the parse fails.
            if (command.verb == Verb::None) return fail("unknown option '" + Printable(argument) + "'");
            return fail("unknown option '" + Printable(argument) + "' for " + NameOf(command.verb));
        }
    }
    // Ahead of the checks on operands, so "write --help" needs neither an image nor a drive.
    if (command.help || command.version) return parsed;
    if (command.verb == Verb::None) return fail("no action given");
    if (command.verb == Verb::List) {
        if (!operands.empty()) return fail("list takes no drives");
        return parsed;
    }
    if (command.verb == Verb::Line) {
        if (!operands.empty()) return fail("line takes no image and no drives");
        if (command.database.empty()) return fail("line needs --database CONNINFO: the record its stations share");
        // A negative port means that --http was not given, because ParseListenAddress yields 0 to
        // 65535 and 0 is a real choice. Without a page and without JSON the line would have
        // nowhere to show its events.
        if (command.httpPort < 0 && !command.json) return fail("line needs --http [ADDR:]PORT or --json");
        return parsed;
    }
    if (TakesImage(command.verb)) {
        if (operands.empty()) return fail(std::string(NameOf(command.verb)) + " needs an image file");
        // In "write a.img /dev/sdb /dev/sdc" the image is a.img and the two devices remain as
        // drives. The image has to be removed here, or it would be taken for a drive below.
        command.image = operands.front();
        operands.erase(operands.begin());
    }
    if (command.verb == Verb::Station) {
        if (!operands.empty()) return fail("station takes no drives: it writes the drives plugged in while it runs");
        return parsed;
    }
    // Only write, create, zero and reformat get this far. The names are passed on as typed;
    // whether they are eligible drives is not decided here.
    command.drives = std::move(operands);
    // Together with the next test this demands exactly one of the two, so that --all beside a
    // named drive cannot silently widen the choice to every drive.
    if (command.all && !command.drives.empty()) return fail("name drives or give --all, not both");
    if (!command.all && command.drives.empty())
        return fail(std::string(NameOf(command.verb)) + " needs at least one drive (a device path, a disk number, or --all)");
    return parsed;
}

std::string HelpText(Verb verb) {
    // Appended to the texts of write, create, zero and reformat and to the general one. List,
    // station and line spell out their own options, since --all and naming drives do not apply to
    // them. Being a std::string, it also makes the literals before the plus sign join into one.
    const std::string common =
        "\nDRIVE is a whole drive's device path (/dev/sdb) or its disk number, as\n"
        "'tarnwick-cli list' shows them; only eligible USB drives can be named.\n\n"
        "  --all          every eligible drive\n"
        "  -y, --yes      answer every question with yes in advance (needed without\n"
        "                 a terminal)\n"
        "  --interval N   seconds between progress lines when the output is not a\n"
        "                 terminal (default 5); with --json, between a working\n"
        "                 drive's events\n"
        "  --json         standard output carries only the run's progress as JSON\n"
        "                 lines (events run, drive, end; see tarnwick-cli(1)); every\n"
        "                 other text goes to standard error\n"
        "  -l             write Tarnwick.log beside the program\n"
        "  -d             debug: level-2 lines too, on standard error and in the log\n"
        "  -h, --help     this help\n\n"
        "Exit status: 0 when every drive ended done, 1 when any failed or was\n"
        "aborted (Ctrl-C), 2 for bad usage or nothing to do.\n";
    // The texts are written by hand and nothing ties them to the parser: an option, limit or
    // default changed in TakeOption or ParseArguments has to be changed here as well.
    switch (verb) {
        case Verb::List:
            return "Usage: tarnwick-cli list [--json] [--slots FILE]\n\n"
                   "Lists the eligible USB drives, one line each: disk number, device path,\n"
                   "name, size, partition style, serial, USB port, and each partition's\n"
                   "number, label, file system and mount point. --json gives every field,\n"
                   "starts and sizes in bytes included.\n\n"
                   "  --json         one JSON document: an array of drives\n"
                   "  --slots FILE   name USB ports as slots: lines \"PORT LABEL\" (2-1.4.2 7)\n"
                   "  -l, -d         log file, debug lines (as for the other actions)\n";
        case Verb::Write:
            return "Usage: tarnwick-cli write [--verify|--no-verify] [--extend] [--check-capacity] [--no-bmap]\n"
                   "                          [--require-signed-bmap] [--sha256 HEX] [--netrc] [--json] [--yes]\n"
                   "                          IMAGE DRIVE...\n"
                   "       tarnwick-cli write [options] IMAGE --all\n\n"
                   "Writes IMAGE (an image made by Tarnwick, a raw .bin, .img or .iso, or one\n"
                   "compressed with gzip, xz, zstd, bzip2 or zip) to every DRIVE side by side.\n"
                   "IMAGE may be an http:// or https:// address: it is downloaded once and\n"
                   "written as it arrives (a zip is downloaded to the cache first).\n\n"
                   "  --verify       read every drive back and compare it (default)\n"
                   "  --no-verify    no verification\n"
                   "  --extend       grow the image's last NTFS partition to the drive's end\n"
                   "  --check-capacity  check each drive's real capacity before writing\n"
                   "                 (counterfeit sticks fail before anything is written)\n"
                   "  --no-bmap      write the whole image even when a block map (IMAGE.bmap)\n"
                   "                 is beside it\n"
                   "  --require-signed-bmap  refuse a block map without an OpenPGP signature\n"
                   "                 (MAP.asc, MAP.sig or a clear-signed map; a signature is\n"
                   "                 always checked against your keyring, GNUPGHOME honoured)\n"
                   "  --sha256 HEX   the image file's SHA-256 (as published): checked as it is\n"
                   "                 read; when it differs every drive fails and keeps no\n"
                   "                 bootable first block. Without it, a SHA256SUMS beside the\n"
                   "                 image that names it gives the digest\n"
                   "  --netrc        send the credentials ~/.netrc holds for the address's\n"
                   "                 server (never sent without it, nor on a redirect to\n"
                   "                 another server)\n" +
                   common;
        case Verb::Create:
            return "Usage: tarnwick-cli create [--verify|--no-verify] [--plain] [--overwrite] [--json] [--yes] IMAGE DRIVE...\n\n"
                   "Reads every DRIVE into an image file with a Tarnwick header and an image\n"
                   "log beside it. With several drives the files are named IMAGE_000.ext,\n"
                   "IMAGE_001.ext, ... in disk order. The image is not compressed: a name\n"
                   "ending in .gz, .xz, .zst, .bz2 or .zip is refused. An existing file is\n"
                   "replaced only when you answer yes, or with --overwrite.\n\n"
                   "  --verify       read each new image back and check its checksums (default)\n"
                   "  --no-verify    no verification\n"
                   "  --overwrite    replace existing image files (needed with --yes)\n"
                   "  --plain        a plain image without the header: the drive's bytes alone,\n"
                   "                 as other tools write them; its checksums go into the image\n"
                   "                 log and IMAGE.sha256 (for sha256sum -c)\n" +
                   common;
        case Verb::Zero:
            return "Usage: tarnwick-cli zero [--boot-only] [--check-capacity] [--json] [--yes] DRIVE...\n\n"
                   "Writes zeros over every DRIVE.\n\n"
                   "  --boot-only    only the boot areas: the MBR and both GPT areas\n"
                   "  --check-capacity  check each drive's real capacity first\n" +
                   common;
        case Verb::Reformat:
            return "Usage: tarnwick-cli reformat [--check-capacity] [--json] [--yes] DRIVE...\n\n"
                   "Gives every DRIVE a new MBR with one partition over the whole drive,\n"
                   "formatted NTFS (label \"Tarnwick\"). Needs mkntfs. A reformat cannot be\n"
                   "aborted once it runs.\n\n"
                   "  --check-capacity  check each drive's real capacity first\n" +
                   common;
        case Verb::Station:
            // Does not end with the common part because its meaning differs: --yes stands for the
            // one confirmation at the start, and the exit status is also 1 when the station is
            // stopped.
            return "Usage: tarnwick-cli station [--copies N] [--verify|--no-verify] [--check-capacity]\n"
                   "                            [--no-bmap] [--require-signed-bmap] [--sha256 HEX]\n"
                   "                            [--report FILE] [--slots FILE] [--database CONNINFO]\n"
                   "                            [--station NAME] [--netrc] [--json] [--http [ADDR:]PORT]\n"
                   "                            [--yes] IMAGE\n\n"
                   "A duplication station: after one confirmation it waits for USB drives to\n"
                   "be plugged in and writes IMAGE to each one as soon as it has settled, up\n"
                   "to 32 side by side, as 'write' does. Drives present when it starts are\n"
                   "left alone. Pull a drive when its line says it is done.\n\n"
                   "  --copies N       stop taking drives once N copies are done, wait for\n"
                   "                   those still running and end; without it the station\n"
                   "                   runs until Ctrl-C (which aborts the running drives,\n"
                   "                   their first MiB put back)\n"
                   "  --verify         read every drive back and compare it (default)\n"
                   "  --no-verify      no verification\n"
                   "  --check-capacity check each drive's real capacity before writing\n"
                   "  --no-bmap        write the whole image even when a block map is beside it\n"
                   "  --require-signed-bmap  refuse a block map without an OpenPGP signature\n"
                   "  --sha256 HEX     the image file's SHA-256, checked as each drive reads it\n"
                   "  --netrc          send the credentials ~/.netrc holds for the address's server\n"
                   "  --report FILE    append one CSV line per drive that ended: time, serial,\n"
                   "                   vendor, model, size, image, image size, result (Done,\n"
                   "                   Failed, Aborted, Skipped), status, MB/sec, MD5, SHA-1;\n"
                   "                   a drive whose serial already has a Done line for the\n"
                   "                   same image is skipped; then USB port, slot, image SHA-256\n"
                   "                   (new records: then read MB/sec, USB Mbit/s, capacity, slow)\n"
                   "  --slow-below MBPS  a stick written slower than this is marked slow\n"
                   "                   (default: a third of the median of the last 20 sticks)\n"
                   "  --slots FILE     name USB ports as slots: lines \"PORT LABEL\" (2-1.4.2 7);\n"
                   "                   a drive in a named port is \"Slot LABEL\"\n"
                   "  --database CONNINFO  keep the record in PostgreSQL too (table\n"
                   "                   tarnwick_copies), shared by every station on it: a\n"
                   "                   serial written at any station is skipped. No password\n"
                   "                   in CONNINFO: PGPASSWORD or a password file\n"
                   "  --station NAME   this station's name in the database (default: host name)\n"
                   "  --json           standard output carries only the station's progress as\n"
                   "                   JSON lines (events run, count, drive, end)\n"
                   "  --http [ADDR:]PORT  serve the station's page, read-only: / (one tile per\n"
                   "                   slot), /events (the JSON events as Server-Sent Events),\n"
                   "                   /status.json; on 127.0.0.1 unless ADDR is given; PORT 0\n"
                   "                   picks a free port, told in the log\n"
                   "  -y, --yes        no confirmation (needed without a terminal)\n"
                   "  --interval N     seconds between progress lines when the output is not\n"
                   "                   a terminal (default 5)\n"
                   "  -l, -d, -h       log file, debug lines, this help\n\n"
                   "Exit status: 0 when N copies are done and no drive failed, 1 when any\n"
                   "failed or the station was stopped (Ctrl-C, SIGTERM), 2 for bad usage.\n";
        case Verb::Line:
            return "Usage: tarnwick-cli line --database CONNINFO [--http [ADDR:]PORT] [--json]\n\n"
                   "Serves the production line's page: every station that keeps its record in\n"
                   "the database (station --database), its slots as tiles, its counts today,\n"
                   "its last heartbeat (a station silent for 30 s is gone) and the failures of\n"
                   "the day with their reasons, updated as the stations tell their changes.\n"
                   "Needs no root.\n\n"
                   "  --database CONNINFO  the stations' record (libpq; no password in it)\n"
                   "  --http [ADDR:]PORT  serve the page, read-only: /, /events (the line's\n"
                   "                   events as Server-Sent Events), /status.json; on\n"
                   "                   127.0.0.1 unless ADDR is given; PORT 0 picks a free one\n"
                   "  --json           standard output carries the line's events as JSON lines\n"
                   "  -l, -d, -h       log file, debug lines, this help\n";
        case Verb::None:
            // Leaves the switch for the general text below, which is what --help shows when no
            // action was named.
            break;
    }
    return "Usage: tarnwick-cli [-l] [-d] ACTION [OPTIONS] [IMAGE] DRIVE...\n\n"
           "Copies whole-device images between image files and USB drives, many at a\n"
           "time, from a terminal or a script. Needs root.\n\n"
           "Actions:\n"
           "  list [--json]                                 the eligible drives\n"
           "  write [--verify|--no-verify] [--extend] IMAGE DRIVE...\n"
           "  create [--verify|--no-verify] IMAGE DRIVE...\n"
           "  zero [--boot-only] DRIVE...\n"
           "  reformat DRIVE...\n"
           "  station [--copies N] [--report FILE] IMAGE    write each drive plugged in\n"
           "  line --database CONNINFO --http PORT          the page of a line of stations\n\n"
           "'tarnwick-cli ACTION --help' tells more about each; see also tarnwick-cli(1).\n" +
           common;
}

}  // namespace tarnwick::cli
