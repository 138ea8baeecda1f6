#include "platform/linux/MountTable.h"

#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/linux/SysRoot.h"

namespace tarnwick::platform {

std::string UnescapeOctal(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool ParseMountInfoLine(const std::string& line, MountEntry& entry) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    std::istringstream in(line);
    std::string id, parent, majorMinor, root, mountPoint, options, field;
    if (!(in >> id >> parent >> majorMinor >> root >> mountPoint >> options)) return false;
    while (in >> field && field != "-") {
    }
    if (field != "-") return false;
    std::string fsType, source;
    if (!(in >> fsType)) return false;
    in >> source;
    std::string superOptions;
    in >> superOptions;
    unsigned major = 0, minor = 0;
    if (std::sscanf(majorMinor.c_str(), "%u:%u", &major, &minor) != 2) return false;
    entry.mountId = std::atoi(id.c_str());
    entry.parentId = std::atoi(parent.c_str());
    entry.device = makedev(major, minor);
    entry.root = UnescapeOctal(root);
    entry.mountPoint = UnescapeOctal(mountPoint);
    entry.fsType = fsType;
    entry.source = UnescapeOctal(source);
    entry.superOptions = superOptions;
    return true;
}

std::vector<MountEntry> ReadMountTable() {
    std::vector<MountEntry> table;
    std::ifstream in(SysPath("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(in, line)) {
        MountEntry entry;
        if (ParseMountInfoLine(line, entry)) table.push_back(std::move(entry));
    }
    return table;
}

}  // namespace tarnwick::platform
