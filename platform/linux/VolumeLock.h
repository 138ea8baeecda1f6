// Taking a mounted partition away from the system for a raw job: unmount
// every mount of it, detach by force what stays busy, and hold its node so
// that it is not mounted again while the job runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnwick::platform {

// Opens a partition node O_RDWR | O_CLOEXEC (possible while it is mounted).
// -1 with errno.
int OpenVolume(const std::string& path);

// The device number of an open block device node; 0 with errno on failure.
dev_t DeviceNumberOf(int fd);

// Mount points of `device` in this process's mount table, the most recent
// mount first (the order in which they must be unmounted).
std::vector<std::string> MountPointsOf(dev_t device);

// umount2(mountPoint, 0) for every mount of `device`. Returns 0 when none is
// left, otherwise the errno of the last failure (EBUSY while a file on it is
// still open).
int UnmountAll(dev_t device);

// Before a forced dismount: every file system still mounted from `device`
// stops writing to it (a kernel one is shut down, a FUSE one has its
// connection ended), so that a detached file system with open files cannot
// write its last metadata over the job's data when those files close.
// False when one of them could not be stopped so.
bool StopWrites(dev_t device);

// The forced dismount: umount2(mountPoint, MNT_DETACH) takes every mount of
// `device` out of the name space; the file system lets go of the device once
// its last open file is closed. 0 when none is left, else errno.
int DetachAll(dev_t device);

// Replaces `fd` (open on `path`) by an O_RDWR | O_EXCL open of the node, so
// nothing can mount it while the descriptor is held. When a lazily detached
// file system still holds the device (EBUSY), `fd` stays the plain open.
// Returns true when the node is held exclusively; errno says why not.
bool HoldExclusive(const std::string& path, int& fd);

// Writes out whatever the partition's own cache still holds for the device
// (a detached file system's metadata) and drops it, so that nothing from it
// reaches the device after the job's writes. errno on failure.
bool FlushVolume(int fd);

// Closes a volume descriptor and sets it to -1.
void ReleaseVolume(int& fd);

}  // namespace tarnwick::platform
