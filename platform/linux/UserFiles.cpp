/*
 * Runs file calls on a user's paths through one replaceable function held for the whole process. A
 * wrapper such as UserOpen hands its system call to Through, which passes it to the installed
 * door, or calls it directly when none is installed, and brings result and errno back. The door
 * built by UserIdentityDoor starts a thread, switches that thread's file-system identity, runs the
 * call there and joins. GroupsOfUser supplies the group list such a door needs. The door is shared
 * without a lock, so it has to be installed before other threads use the wrappers.
 */
#include "platform/linux/UserFiles.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace tarnwick::platform {

namespace {

// The 32-bit calls where the plain ones take 16-bit ids.
#ifdef SYS_setgroups32
constexpr long SetGroupsCall = SYS_setgroups32;
constexpr long SetFsUidCall = SYS_setfsuid32;
constexpr long SetFsGidCall = SYS_setfsgid32;
#else
constexpr long SetGroupsCall = SYS_setgroups;
constexpr long SetFsUidCall = SYS_setfsuid;
constexpr long SetFsGidCall = SYS_setfsgid;
#endif

// Built on first use, so it does not depend on the order in which other static objects are
// initialised.
UserFileDoor& Door() {
    static UserFileDoor door;
    return door;
}

// Runs `call` through the door; false (errno set) when the door could not.
bool ThroughDoor(const std::function<void()>& call) {
    const UserFileDoor& door = Door();
    if (!door) {
        call();
        return true;
    }
    return door(call);
}

// The thread's file-system identity becomes the user's. The raw calls
// change this thread alone (glibc's setgroups changes every thread).
// setfsuid and setfsgid report no failure: the identity is read back.
bool BecomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    if (::syscall(SetGroupsCall, groups.size(), groups.data()) != 0) return false;
    ::syscall(SetFsGidCall, gid);
    // -1 is no valid id, so this second call changes nothing and returns the identity now in
    // force.
    if (static_cast<gid_t>(::syscall(SetFsGidCall, static_cast<gid_t>(-1))) != gid) {
        errno = EPERM;
        return false;
    }
    ::syscall(SetFsUidCall, uid);
    if (static_cast<uid_t>(::syscall(SetFsUidCall, static_cast<uid_t>(-1))) != uid) {
        errno = EPERM;
        return false;
    }
    return true;
}

// One call through the door: its result, and its errno carried back to the
// caller's thread; -1 when the door could not run it.
int Through(const std::function<int()>& call) {
    // errno belongs to a thread, so it is copied inside the lambda, on the thread that made the
    // call, before that thread ends.
    int result = -1;
    int error = 0;
    if (!ThroughDoor([&] {
            result = call();
            error = errno;
        }))
        return -1;
    errno = error;
    return result;
}

}  // namespace

void SetUserFileDoor(UserFileDoor door) { Door() = std::move(door); }

UserFileDoor UserIdentityDoor(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
    return [uid, gid, groups = std::move(groups)](const std::function<void()>& call) {
        // Set once the identity holds, before the call runs: true means the call was made, not
        // that it succeeded. The join below makes both locals safe to read afterwards.
        bool ran = false;
        int error = 0;
        try {
            std::thread worker([&] {
                if (!BecomeUser(uid, gid, groups)) {
                    error = errno;
                    return;
                }
                ran = true;
                call();
            });
            worker.join();
        } catch (const std::system_error&) {
            // The std::thread constructor throws when no thread can be created; the caller sees
            // this as a door that could not run the call.
            error = EAGAIN;
        }
        if (!ran) errno = error;
        return ran;
    };
}

std::vector<gid_t> GroupsOfUser(uid_t uid, gid_t gid) {
    std::vector<gid_t> groups{gid};
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    // The buffer doubles while the entry does not fit: 16384 bytes grow in six steps to 1 MiB,
    // where the search gives up.
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found) return groups;
    int count = 64;
    for (int tries = 0; tries < 8; ++tries) {
        std::vector<gid_t> listed(static_cast<size_t>(count));
        // Capacity on the way in, number of groups on the way out.
        int got = count;
        if (::getgrouplist(found->pw_name, gid, listed.data(), &got) >= 0) {
            listed.resize(static_cast<size_t>(got));
            if (std::find(listed.begin(), listed.end(), gid) == listed.end()) listed.push_back(gid);
            return listed;
        }
        // Doubling guarantees growth even if the reported count is no larger: 64, then at least
        // 128.
        count = std::max(got, count * 2);
    }
    return groups;
}

int UserOpen(const std::string& path, int flags, mode_t mode) {
    // Descriptors belong to the process, so one opened on a door's thread stays usable after that
    // thread has ended.
    return Through([&] { return ::open(path.c_str(), flags, mode); });
}

bool UserStat(const std::string& path, struct stat& info) {
    return Through([&] { return ::stat(path.c_str(), &info); }) == 0;
}

bool UserLstat(const std::string& path, struct stat& info) {
    return Through([&] { return ::lstat(path.c_str(), &info); }) == 0;
}

int UserMakeTemporary(std::string& pattern, int flags) {
    return Through([&] { return ::mkostemp(pattern.data(), flags); });
}

bool UserRename(const std::string& from, const std::string& to) {
    return Through([&] { return ::rename(from.c_str(), to.c_str()); }) == 0;
}

bool UserUnlink(const std::string& path) {
    return Through([&] { return ::unlink(path.c_str()); }) == 0;
}

}  // namespace tarnwick::platform
