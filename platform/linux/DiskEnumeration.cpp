#include "platform/linux/DiskEnumeration.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "platform/linux/SysRoot.h"
#include "platform/linux/SysfsText.h"

namespace tarnwick::platform {

namespace {

bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool IsTestDrive(const std::string& name) {
    for (const auto& drive : TestDrives())
        if (DiskNameOf(drive) == name) return true;
    return false;
}

// Devices that can never be drives: memory-backed disks, and loop devices
// with no file behind them. With test drives named, only those are looked
// at, so that a test never reaches another disk of the machine.
bool IsCandidate(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    if (!TestDrives().empty() && !IsTestDrive(name)) return false;
    if (StartsWith(name, "zram")) return false;
    if (StartsWith(name, "ram") && AllDigits(std::string_view(name).substr(3))) return false;
    if (StartsWith(name, "loop") && AllDigits(std::string_view(name).substr(4)))
        return PathExists(SysPath("/sys/block/" + name + "/loop/backing_file"));
    return true;
}

std::string_view DigitRun(const std::string& text, size_t& at) {
    size_t begin = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    std::string_view run(text.data() + begin, at - begin);
    while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
    return run;
}

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool digitA = std::isdigit(static_cast<unsigned char>(a[i]));
        bool digitB = std::isdigit(static_cast<unsigned char>(b[j]));
        if (digitA && digitB) {
            std::string_view runA = DigitRun(a, i);
            std::string_view runB = DigitRun(b, j);
            if (runA.size() != runB.size()) return runA.size() < runB.size();
            if (runA != runB) return runA < runB;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::vector<std::string> ListWholeDisks(size_t limit) {
    std::vector<std::string> disks;
    for (auto& name : FolderNames(SysPath("/sys/block")))
        if (IsCandidate(name)) disks.push_back(std::move(name));
    std::sort(disks.begin(), disks.end(), NaturalLess);
    if (disks.size() > limit) disks.resize(limit);
    return disks;
}

std::vector<PartitionNode> ListPartitionNodes(const std::string& disk) {
    std::vector<PartitionNode> nodes;
    const std::string base = SysPath("/sys/block/" + disk);
    for (const auto& name : FolderNames(base)) {
        std::string numberText, devText;
        if (!ReadSysfsText(base + "/" + name + "/partition", numberText)) continue;
        if (!ReadSysfsText(base + "/" + name + "/dev", devText)) continue;
        PartitionNode node;
        node.name = name;
        char* end = nullptr;
        unsigned long number = std::strtoul(numberText.c_str(), &end, 10);
        if (end == numberText.c_str() || number == 0 || number > 0xFFFFFFFFul) continue;
        node.number = static_cast<uint32_t>(number);
        if (!ParseDevNumber(devText, node.device)) continue;
        nodes.push_back(std::move(node));
    }
    std::sort(nodes.begin(), nodes.end(), [](const PartitionNode& a, const PartitionNode& b) { return a.number < b.number; });
    return nodes;
}

std::string DiskNameOf(const std::string& devicePath) {
    size_t slash = devicePath.rfind('/');
    return slash == std::string::npos ? devicePath : devicePath.substr(slash + 1);
}

int OpenForQueries(const std::string& devicePath) {
    // O_NONBLOCK: an optical drive must not close its tray, and a card
    // reader without a card opens (and then reports no size).
    return ::open(SysPath(devicePath).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

void CloseForQueries(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace tarnwick::platform
