#include "platform/linux/DiskEnumeration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/linux/SysRoot.h"
#include "platform/linux/SysfsText.h"

namespace tarnwick::platform {

namespace {

// Families whose disks the kernel names with letters: sda .. sdz, sdaa, ...
constexpr std::array<std::string_view, 4> LetterFamilies{"sd", "vd", "xvd", "hd"};

// SCSI peripheral type of a CD/DVD drive.
constexpr const char* OpticalType = "5";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

bool IsTestDrive(const std::string& name) {
    for (const auto& drive : TestDrives())
        if (DiskNameOf(drive) == name) return true;
    return false;
}

// A disk with a device behind it that can hold a medium other than a disc.
bool IsPhysicalDisk(const std::string& name) {
    const std::string block = SysPath("/sys/block/" + name);
    if (!PathExists(block + "/device")) return false;  // loop, dm, md, zram, ram, nbd
    std::string type;
    if (ReadSysfsText(block + "/device/type", type) && type == OpticalType) return false;
    return !(StartsWith(name, "sr") && name.size() > 2 && IsDigit(name[2]));
}

bool IsCandidate(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    // With test drives named, only those are looked at, so that a test never
    // reaches another disk of the machine.
    if (!TestDrives().empty()) return IsTestDrive(name);
    return IsPhysicalDisk(name);
}

struct Run {
    enum Kind { Letters, Digits, Other } kind;
    std::string_view text;
};

std::vector<Run> Runs(std::string_view name) {
    std::vector<Run> runs;
    size_t at = 0;
    while (at < name.size()) {
        size_t begin = at;
        Run::Kind kind = IsDigit(name[at]) ? Run::Digits : IsLetter(name[at]) ? Run::Letters : Run::Other;
        if (kind == Run::Other) {
            ++at;
        } else {
            while (at < name.size() && (kind == Run::Digits ? IsDigit(name[at]) : IsLetter(name[at]))) ++at;
        }
        runs.push_back({kind, name.substr(begin, at - begin)});
    }
    // "sdaa" is the family "sd" and the disk letters "aa".
    if (!runs.empty() && runs[0].kind == Run::Letters) {
        for (std::string_view family : LetterFamilies) {
            if (runs[0].text.size() > family.size() && StartsWith(runs[0].text, family)) {
                std::string_view letters = runs[0].text.substr(family.size());
                runs[0].text = family;
                runs.insert(runs.begin() + 1, Run{Run::Letters, letters});
                break;
            }
        }
    }
    return runs;
}

std::string_view WithoutLeadingZeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

// <0, 0, >0 as a run sorts before, with or after another.
int CompareRuns(const Run& a, const Run& b, bool family) {
    if (a.kind != b.kind) return a.text[0] < b.text[0] ? -1 : 1;
    std::string_view x = a.text, y = b.text;
    if (a.kind == Run::Digits) {
        x = WithoutLeadingZeros(x);
        y = WithoutLeadingZeros(y);
    }
    if (!family && a.kind != Run::Other && x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
}

}  // namespace

bool KernelNameLess(const std::string& a, const std::string& b) {
    const std::vector<Run> x = Runs(a), y = Runs(b);
    for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (int order = CompareRuns(x[i], y[i], i == 0)) return order < 0;
    if (x.size() != y.size()) return x.size() < y.size();
    return a < b;  // "sd01" and "sd1": any fixed order
}

std::vector<std::string> ListWholeDisks() {
    std::vector<std::string> disks;
    for (auto& name : FolderNames(SysPath("/sys/block")))
        if (IsCandidate(name)) disks.push_back(std::move(name));
    std::sort(disks.begin(), disks.end(), KernelNameLess);
    return disks;
}

bool DiskDeviceOf(const std::string& disk, dev_t& device) {
    device = 0;
    std::string text;
    if (!ReadSysfsText(SysPath("/sys/block/" + disk + "/dev"), text)) return false;
    if (!ParseDevNumber(text, device)) {
        errno = EINVAL;
        return false;
    }
    return true;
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

bool NodeIsDisk(int fd, dev_t device) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    if (S_ISBLK(info.st_mode)) return info.st_rdev == device;
    return S_ISREG(info.st_mode) && !SysRoot().empty();
}

}  // namespace tarnwick::platform
