// The paths a user gives (an image's block map, a new image, the files
// written beside it, the folder flushed after them) are opened, created,
// looked at and renamed through this one door. By default it is the
// process itself; a privileged process serving another user replaces it at
// start-up with one that acts with that user's file-system identity, so
// that root's rights never reach a file the user could not reach.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tarnwick::platform {

// Runs `call` where the user's paths are to be reached. It returns false
// (errno set) when it could not act as the user, and `call` did not run.
using UserFileDoor = std::function<bool(const std::function<void()>& call)>;

// Installs the door every call below goes through; an empty one acts as the
// process (the default). Set once, before any job starts.
void SetUserFileDoor(UserFileDoor door);

// A door that runs each call on a short-lived thread of its own whose
// file-system identity is `uid`, `gid` and `groups` (the supplementary
// groups): only that thread changes, the process keeps its own.
UserFileDoor UserIdentityDoor(uid_t uid, gid_t gid, std::vector<gid_t> groups);

// The supplementary groups of `uid` as the user database lists them, with
// `gid` among them; just `gid` when the user is not listed.
std::vector<gid_t> GroupsOfUser(uid_t uid, gid_t gid);

// The calls, with the user's rights; each keeps the call's errno.
int UserOpen(const std::string& path, int flags, mode_t mode = 0);
bool UserStat(const std::string& path, struct stat& info);
bool UserLstat(const std::string& path, struct stat& info);
// mkostemp: `pattern` ends in XXXXXX and becomes the name made.
int UserMakeTemporary(std::string& pattern, int flags);
bool UserRename(const std::string& from, const std::string& to);
bool UserUnlink(const std::string& path);

}  // namespace tarnwick::platform
