#include "platform/linux/MountHolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/linux/SysRoot.h"

namespace tarnwick::platform {

namespace {

// Bounds of one process's look: descriptors and mapping lines read.
constexpr size_t MaxDescriptors = 1 << 16;
constexpr size_t MaxMapLines = 1 << 16;

// The "mnt_id:" of an fdinfo file; -1 when it has none.
int MountIdIn(const std::string& fdinfo) {
    std::ifstream in(fdinfo);
    std::string key;
    for (int fields = 0; fields < 32 && in >> key; ++fields) {
        if (key == "mnt_id:") {
            int id = -1;
            in >> id;
            return id;
        }
    }
    return -1;
}

// The mount a magic link (a process's cwd or root) leads to: opened as a
// path only, which asks nothing of the file system, and read back from this
// process's own fdinfo.
int MountIdOfLink(const std::string& link) {
    const int fd = ::open(link.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return -1;
    const int id = MountIdIn("/proc/self/fdinfo/" + std::to_string(fd));
    ::close(fd);
    return id;
}

std::string LinkTarget(const std::string& link) {
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length > 0 && static_cast<size_t>(length) < sizeof target ? std::string(target, static_cast<size_t>(length))
                                                                      : std::string();
}

bool HoldsByDescriptor(const std::string& process, const HeldThings& things) {
    DIR* folder = ::opendir((process + "/fd").c_str());
    if (!folder) return false;
    bool holds = false;
    size_t seen = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        if (++seen > MaxDescriptors) break;
        const std::string name = entry->d_name;
        if (!things.mountIds.empty() && things.mountIds.count(MountIdIn(process + "/fdinfo/" + name))) {
            holds = true;
            break;
        }
        if (!things.nodes.empty() && things.nodes.count(LinkTarget(process + "/fd/" + name))) {
            holds = true;
            break;
        }
    }
    ::closedir(folder);
    return holds;
}

// A maps line: "start-end perms offset MAJOR:MINOR inode path", numbers in hex.
bool HoldsByMapping(const std::string& process, const std::set<dev_t>& fileSystems) {
    if (fileSystems.empty()) return false;
    std::ifstream in(process + "/maps");
    std::string line;
    for (size_t lines = 0; lines < MaxMapLines && std::getline(in, line); ++lines) {
        size_t at = 0;
        for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
        if (at == std::string::npos) continue;
        char* end = nullptr;
        const unsigned long major = std::strtoul(line.c_str() + at + 1, &end, 16);
        if (*end != ':') continue;
        const unsigned long minor = std::strtoul(end + 1, &end, 16);
        if ((major || minor) && fileSystems.count(::makedev(major, minor))) return true;
    }
    return false;
}

std::string CommandOf(const std::string& process) {
    std::ifstream in(process + "/comm");
    std::string command;
    std::getline(in, command);
    if (command.size() > 64) command.resize(64);
    return command;
}

}  // namespace

Holders ProcessesHolding(const HeldThings& things, size_t limit) {
    Holders holders;
    const std::string proc = SysPath("/proc");
    DIR* folder = ::opendir(proc.c_str());
    if (!folder) return holders;
    std::set<pid_t> pids;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0') pids.insert(static_cast<pid_t>(pid));
    }
    ::closedir(folder);
    for (pid_t pid : pids) {
        const std::string process = proc + "/" + std::to_string(pid);
        bool holds = false;
        if (!things.mountIds.empty())
            holds = things.mountIds.count(MountIdOfLink(process + "/cwd")) ||
                    things.mountIds.count(MountIdOfLink(process + "/root"));
        holds = holds || HoldsByDescriptor(process, things) || HoldsByMapping(process, things.fileSystems);
        if (!holds) continue;
        if (holders.processes.size() < limit)
            holders.processes.push_back({pid, CommandOf(process)});
        else
            ++holders.more;
    }
    return holders;
}

}  // namespace tarnwick::platform
