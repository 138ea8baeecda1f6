/*
 * Parses the operator's slot file into a map from USB port path to label and answers lookups from
 * it. Reading stops at the first line that breaks a rule and returns a message naming that line;
 * an empty message means the whole file was taken.
 */
#include "drives/SlotNames.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "common/Text.h"

namespace tarnwick {

namespace {

// "2-1.4.2", as sysfs names a USB device by the ports it hangs on.
bool IsPortPath(const std::string& text) {
    // `digit` tells whether the current number has a digit yet, and `dash` whether the bus part is
    // over. Each separator needs a number before it, and dots count only after the single dash:
    // "2-1.4.2" passes, while "2.1", "2-1." and "2" fail.
    bool digit = false, dash = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if ((c == '-' && !dash) || (c == '.' && dash)) {
            if (!digit) return false;
            dash = true;
            digit = false;
        } else {
            return false;
        }
    }
    return dash && digit;
}

}  // namespace

std::string SlotNames::Read(const std::string& path) {
    const std::string shown = Printable(path);
    std::ifstream in(path);
    if (!in) return "Cannot read the slot file " + shown + ": " + std::strerror(errno) + ".";
    // Cleared only once the file is open, so a failed open keeps the labels read before.
    labels_.clear();
    std::set<std::string> used;
    std::string line;
    // Skipped lines are counted too, so the number in a message matches the file.
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const size_t portEnd = line.find_first_of(" \t", start);
        const std::string port = line.substr(start, portEnd == std::string::npos ? std::string::npos : portEnd - start);
        std::string label;
        // The label is the rest of the line with its outer blanks cut and inner ones kept:
        // "2-1.4.2  Bay 7 " gives "Bay 7". A '#' after the port belongs to the label.
        if (portEnd != std::string::npos) {
            const size_t labelStart = line.find_first_not_of(" \t", portEnd);
            const size_t labelEnd = line.find_last_not_of(" \t");
            if (labelStart != std::string::npos) label = line.substr(labelStart, labelEnd + 1 - labelStart);
        }
        const std::string where = shown + " line " + std::to_string(number) + ": ";
        if (!IsPortPath(port))
            return where + "'" + Printable(port) + "' is no USB port path (as 2-1.4.2).";
        if (label.empty()) return where + "port " + port + " has no label.";
        // emplace does not overwrite, so a repeated port is refused even with the same label. The
        // set then keeps one label from standing for two ports.
        if (!labels_.emplace(port, Printable(label)).second) return where + "port " + port + " is named twice.";
        if (!used.insert(label).second) return where + "label '" + Printable(label) + "' names two ports.";
    }
    // getline ends the loop at the end of the file and on a read error alike; bad() tells them
    // apart.
    if (in.bad()) return "Cannot read the slot file " + shown + ": " + std::strerror(errno) + ".";
    return {};
}

std::string SlotNames::LabelOf(const std::string& port) const {
    const auto it = labels_.find(port);
    return it == labels_.end() ? std::string() : it->second;
}

}  // namespace tarnwick
