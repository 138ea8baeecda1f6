// What the command line of tarnwick-cli asks for, and its help texts.
#pragma once

#include <string>
#include <vector>

#include "common/ProcessState.h"

namespace tarnwick::cli {

enum class Verb { None, List, Write, Create, Zero, Reformat, Station, Line };

struct Command {
    Verb verb = Verb::None;
    bool help = false;     // --help: print the verb's help (or the program's) and stop
    bool version = false;  // --version
    bool json = false;     // --json: list's document; the run's events as JSON lines
    bool verify = true;
    bool extend = false;
    bool bootOnly = false;
    bool all = false;      // every eligible drive
    bool yes = false;      // every question answered yes in advance
    bool overwrite = false;  // create --overwrite: existing image files may be replaced
    bool logFile = false;  // -l
    bool debug = false;    // -d
    int interval = 5;      // seconds between progress lines when not on a terminal
    unsigned copies = 0;   // station --copies N; 0: until stopped
    double slowBelow = 0;  // station --slow-below MBPS; 0: a third of the median of the last sticks
    bool checkCapacity = false;  // --check-capacity (write, zero, reformat, station)
    bool useBlockMap = true;     // off with --no-bmap (write, station)
    bool requireSignedBmap = false;  // --require-signed-bmap (write, station)
    bool plain = false;          // create --plain
    bool netrc = false;          // --netrc (write, station): ~/.netrc's credentials for an address
    std::string report;    // station --report FILE
    std::string slots;     // list and station --slots FILE: "PORT LABEL" lines
    std::string database;  // station --database CONNINFO (libpq); never holds a password
    std::string station;   // station --station NAME; empty: the host name
    std::string sha256;    // --sha256 HEX (write, station): the image file's SHA-256, lower case
    std::string httpHost;  // station --http [ADDR:]PORT: the page's address (127.0.0.1 unless given)
    int httpPort = -1;     // its port, 0 for one the system picks; -1: no page
    std::string image;
    std::vector<std::string> drives;
};

struct Parsed {
    Command command;
    std::string error;  // a usage error; empty when the command line is good
};

// The arguments without the program name.
Parsed ParseArguments(const std::vector<std::string>& arguments);

// The action a run verb stands for.
ActionType ActionOf(Verb verb);

// "[ADDR:]PORT": ADDR an IPv4 address or an IPv6 one in brackets,
// 127.0.0.1 unless given; PORT 0 to 65535. Empty when good, else why not.
std::string ParseListenAddress(const std::string& text, std::string& host, int& port);

// The help of one verb, or of the whole program for Verb::None.
std::string HelpText(Verb verb);

}  // namespace tarnwick::cli
