// The processes that keep a drive's file systems or block devices busy, as
// /proc (under the root) tells them: for naming what holds a drive, never
// for acting on those processes.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace tarnwick::platform {

struct ProcessHolder {
    pid_t pid = 0;
    std::string command;  // /proc/PID/comm, as the kernel gives it (at most 15 bytes)
};

struct Holders {
    std::vector<ProcessHolder> processes;  // in pid order, at most the limit asked for
    size_t more = 0;                       // holders found past the limit
};

// What a holder is looked for by: mounts (their mount ids: a file open on
// one, a current or root folder in one), file systems (their device number
// as mountinfo gives it: a file of one mapped into memory), and block
// device nodes ("/dev/sdb1": held open).
struct HeldThings {
    std::set<int> mountIds;
    std::set<dev_t> fileSystems;
    std::set<std::string> nodes;
};

// Every process that holds one of `things`, this one included. Nothing is
// asked of a file system (no stat of a file on one), so a hung FUSE server
// cannot stall the search; each process's descriptors and mappings are
// read up to a bound.
Holders ProcessesHolding(const HeldThings& things, size_t limit);

}  // namespace tarnwick::platform
