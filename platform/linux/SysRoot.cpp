/*
 * Holds two process-wide settings, the root for system paths and the test drives. Each is read
 * from its environment variable on first use and kept in a function-local static, which the
 * setters then replace.
 */
#include "platform/linux/SysRoot.h"

#include <cstdlib>
#include <sstream>

namespace tarnwick::platform {

namespace {

// Paths are joined by plain concatenation, so "/tmp/t/" must become "/tmp/t", and "/" the empty
// string, or "/sys" would turn into "//sys".
std::string StripSlashes(std::string root) {
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

std::string& Root() {
    static std::string root = [] {
        const char* value = std::getenv("TARNWICK_SYSROOT");
        return StripSlashes(value ? value : "");
    }();
    return root;
}

std::vector<std::string>& Drives() {
    static std::vector<std::string> drives = [] {
        std::vector<std::string> list;
        const char* value = std::getenv("TARNWICK_TEST_DRIVES");
        std::stringstream in(value ? value : "");
        std::string item;
        // Empty items are dropped: "/dev/sdb::/dev/sdc" gives two drives.
        while (std::getline(in, item, ':'))
            if (!item.empty()) list.push_back(item);
        return list;
    }();
    return drives;
}

}  // namespace

const std::string& SysRoot() { return Root(); }
void SetSysRoot(std::string root) { Root() = StripSlashes(std::move(root)); }

std::string SysPath(const std::string& absolute) { return Root() + absolute; }

const std::vector<std::string>& TestDrives() { return Drives(); }
void SetTestDrives(std::vector<std::string> drives) { Drives() = std::move(drives); }

}  // namespace tarnwick::platform
