// Taking a drive's file systems away from the system for a raw job. Every
// step acts on one mount of the mount table, named by its mount id: it opens
// the mount point (or the folder that holds it) once, checks through that
// descriptor that it is that very mount, and acts through the descriptor. A
// folder that another file system has been mounted over since, or a path
// that has been made to lead elsewhere, is never unmounted or shut down in
// its place.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/linux/MountTable.h"

namespace tarnwick::platform {

// Mount points of `device` in this process's mount table, the most recent
// mount first.
std::vector<std::string> MountPointsOf(dev_t device);

// Unmounts this one mount with umount2 `flags`, through a descriptor of the
// folder that holds its mount point, checked to lead to that mount: 0, or
// errno (EBUSY while a file on it is open; ESTALE when its mount point leads
// to another mount now, such as one mounted over it, or cannot be opened, so
// that nothing was done).
int UnmountOne(const MountEntry& mount, int flags);

// Stops one mounted file system from writing to its device at once: a
// kernel one is shut down (without flushing its log), a FUSE one has its
// connection ended. Used before a forced detach, so that a detached file
// system with open files cannot write its last metadata over the job's data
// when those files close. False when it could not be stopped, or when its
// mount point leads to another mount now (then nothing was done).
bool StopWritesOf(const MountEntry& mount);

// Writes out whatever a partition's own cache still holds (a detached file
// system's metadata) and drops it, so that nothing from it reaches the
// device after the job's writes. Opens and closes the node; errno on failure.
bool FlushPartition(const std::string& node);

// Closes a volume descriptor and sets it to -1.
void ReleaseVolume(int& fd);

}  // namespace tarnwick::platform
