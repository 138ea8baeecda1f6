// The names an operator gives the USB ports of a station's hubs: a file of
// lines "PORT LABEL" ("2-1.4.2 7"), blank lines and lines starting with '#'
// left out. A drive in a named port is "Slot LABEL" wherever the station
// names it; the window names the slot in the drive line's tip.
#pragma once

#include <map>
#include <string>

namespace tarnwick {

class SlotNames {
public:
    // Reads the file; empty when it is usable, else what is wrong with it
    // (its line number included).
    std::string Read(const std::string& path);
    // The label of `port`, empty when it has none.
    std::string LabelOf(const std::string& port) const;
    bool Empty() const { return labels_.empty(); }

private:
    std::map<std::string, std::string> labels_;
};

}  // namespace tarnwick
