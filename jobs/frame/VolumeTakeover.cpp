// Linux take-over of a drive: "lock" is a clean unmount of every file system
// of the drive (retried while busy), "dismount" a forced detach of those that
// stay busy after they have been stopped; the exclusive open of the whole
// disk that follows is the kernel's own word that nothing else holds it.
#include "jobs/frame/VolumeTakeover.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "jobs/frame/DriveOpening.h"
#include "log/Log.h"
#include "platform/linux/DiskEnumeration.h"
#include "platform/linux/MountTable.h"
#include "platform/linux/StackedDevices.h"
#include "platform/linux/VolumeLock.h"

namespace tarnwick {

namespace {

constexpr int TakeoverAttempts = 20;
constexpr auto TakeoverPause = std::chrono::milliseconds(500);
constexpr int StackedLooks = 5;
constexpr auto StackedPause = std::chrono::milliseconds(100);

// The block devices of the drive as the kernel has them now: the disk, its
// partitions and everything stacked on them, each with its /dev node.
struct DriveDevices {
    std::map<dev_t, std::string> nodes;
    std::vector<std::string> partitionNodes;
    std::vector<platform::StackedDevice> stacked;  // on the partitions or the disk

    bool Holds(dev_t device) const { return nodes.count(device) != 0; }
};

DriveDevices CurrentDevices(const DriveRecord& drive) {
    DriveDevices devices;
    devices.nodes[drive.diskDevice] = drive.devicePath;
    std::vector<dev_t> bases{drive.diskDevice};
    for (const platform::PartitionNode& partition : platform::ListPartitionNodes(platform::DiskNameOf(drive.devicePath))) {
        devices.nodes[partition.device] = "/dev/" + partition.name;
        devices.partitionNodes.push_back("/dev/" + partition.name);
        bases.push_back(partition.device);
    }
    for (dev_t base : bases) {
        for (const platform::StackedDevice& stacked : platform::DevicesStackedOn(base)) {
            if (devices.Holds(stacked.device)) continue;
            devices.nodes[stacked.device] = "/dev/" + stacked.name;
            devices.stacked.push_back(stacked);
        }
    }
    return devices;
}

// The drive's own mounts, innermost first (a mount always before the one it
// sits on), and a mount of another device that sits on one of them, if any.
struct DriveMounts {
    std::vector<platform::MountEntry> own;
    const platform::MountEntry* foreignChild = nullptr;
    std::vector<platform::MountEntry> table;
};

DriveMounts CurrentMounts(const DriveDevices& devices) {
    DriveMounts mounts;
    mounts.table = platform::ReadMountTable();
    std::map<int, const platform::MountEntry*> byId;
    for (const auto& entry : mounts.table) byId[entry.mountId] = &entry;
    auto depth = [&](const platform::MountEntry& entry) {
        int levels = 0;
        for (auto at = byId.find(entry.parentId); at != byId.end() && levels < 1000;
             at = byId.find(at->second->parentId)) {
            if (at->second->mountId == at->second->parentId) break;
            ++levels;
        }
        return levels;
    };
    // A mount is the drive's when a block device under it is. A mount
    // whose source only names a device (a FUSE server's, a user's) stands
    // on none, whatever it names: it is never the drive's to unmount.
    auto ours = [&](const platform::MountEntry& entry) {
        for (dev_t device : platform::DevicesOfMount(entry))
            if (devices.Holds(device)) return true;
        return false;
    };
    std::set<int> ownIds;
    for (const auto& entry : mounts.table) {
        if (!ours(entry)) continue;
        mounts.own.push_back(entry);
        ownIds.insert(entry.mountId);
    }
    for (const auto& entry : mounts.table)
        if (!ownIds.count(entry.mountId) && ownIds.count(entry.parentId)) mounts.foreignChild = &entry;
    std::stable_sort(mounts.own.begin(), mounts.own.end(),
                     [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
    return mounts;
}

const std::string& NodeOf(const DriveDevices& devices, dev_t device) { return devices.nodes.at(device); }

// The device of the drive that a mount of it is on.
dev_t DriveDeviceOf(const DriveDevices& devices, const platform::MountEntry& mount) {
    if (devices.Holds(mount.device)) return mount.device;
    for (dev_t device : platform::DevicesOfMount(mount))
        if (devices.Holds(device)) return device;
    return mount.device;
}

// The volumes (device nodes) that have mounts, in the order of their first
// mount, innermost first.
std::vector<dev_t> MountedVolumes(const DriveDevices& devices, const DriveMounts& mounts) {
    std::vector<dev_t> volumes;
    for (const auto& mount : mounts.own) {
        const dev_t device = DriveDeviceOf(devices, mount);
        if (std::find(volumes.begin(), volumes.end(), device) == volumes.end()) volumes.push_back(device);
    }
    return volumes;
}

bool Aborting() { return runState.load() == RunState::Aborting; }

// The pause after a failed try; false when the run was aborted meanwhile.
bool PauseUnlessAborted() {
    WaitForRunEvent(TakeoverPause, Aborting);
    return !Aborting();
}

// A file system of another device mounted inside one of the drive's: taking
// the drive's over would take it along. Refused.
bool RefuseForeignChild(const DriveRecord& drive, const DriveMounts& mounts) {
    if (!mounts.foreignChild) return false;
    LogWrite(LogNormal, "Error: %s is mounted on %s, inside a file system of %s (Disk %u); it is left alone.",
             Printable(mounts.foreignChild->source).c_str(), Printable(mounts.foreignChild->mountPoint).c_str(),
             Printable(ShownName(drive)).c_str(), drive.diskNumber);
    return true;
}

enum class Outcome { Clear, Busy, Refused, Aborted };

// One pass of `flags` unmounts over the drive's mounts, innermost first;
// the mounts left afterwards are in `mounts`, the last errno in `error`.
Outcome UnmountPass(const DriveRecord& drive, const DriveDevices& devices, DriveMounts& mounts, int flags,
                    bool stopFirst, int& error, bool& stoppedBusy) {
    mounts = CurrentMounts(devices);
    if (RefuseForeignChild(drive, mounts)) return Outcome::Refused;
    if (mounts.own.empty()) return Outcome::Clear;
    for (const auto& mount : mounts.own) {
        if (stopFirst) {
            if (platform::StopWritesOf(mount)) stoppedBusy = true;
        }
        if (int failure = platform::UnmountOne(mount, flags)) {
            error = failure;
        } else {
            // Told at level 1: the user's volume goes away at the job's hand.
            const auto node = devices.nodes.find(DriveDeviceOf(devices, mount));
            LogWrite(LogNormal, "Unmounted %s (%s).", Printable(mount.mountPoint).c_str(),
                     Printable(node != devices.nodes.end() ? node->second : mount.source).c_str());
        }
    }
    mounts = CurrentMounts(devices);
    if (RefuseForeignChild(drive, mounts)) return Outcome::Refused;
    return mounts.own.empty() ? Outcome::Clear : Outcome::Busy;
}

// The clean unmounts: up to 20 passes, 500 ms apart, RunState looked at
// between them.
Outcome Lock(const DriveRecord& drive, const DriveDevices& devices, DriveMounts& mounts) {
    int error = 0;
    bool unused = false;
    for (int attempt = 1;; ++attempt) {
        Outcome outcome = UnmountPass(drive, devices, mounts, 0, false, error, unused);
        if (outcome != Outcome::Busy) return outcome;
        if (!PauseUnlessAborted()) return Outcome::Aborted;
        if (attempt == TakeoverAttempts) break;
    }
    for (dev_t volume : MountedVolumes(devices, mounts)) {
        const char* node = NodeOf(devices, volume).c_str();
        LogText(LogDebug, FormatSystemError(error ? error : EBUSY, node));
        LogWrite(LogNormal, "Warning: Failed to lock Volume %s.", node);
    }
    return Outcome::Busy;
}

// The forced dismount of what stayed busy: each file system is stopped, then
// detached. Past the point of no return: RunState is no longer looked at.
Outcome Dismount(const DriveRecord& drive, const DriveDevices& devices, DriveMounts& mounts, bool& stoppedBusy) {
    int error = 0;
    for (int attempt = 1; attempt <= TakeoverAttempts; ++attempt) {
        Outcome outcome = UnmountPass(drive, devices, mounts, MNT_DETACH, true, error, stoppedBusy);
        if (outcome != Outcome::Busy) return outcome;
        std::this_thread::sleep_for(TakeoverPause);
    }
    for (dev_t volume : MountedVolumes(devices, mounts)) {
        const char* node = NodeOf(devices, volume).c_str();
        LogText(LogDebug, FormatSystemError(error ? error : EBUSY, node));
        LogWrite(LogNormal, "Warning: Failed to Dismount Volume %s.", node);
    }
    return Outcome::Busy;
}

// Devices stacked on the drive that are still there once their file systems
// are gone (an open LUKS mapping, an active LVM volume, an attached loop
// device): they would go on writing to the drive. Refused.
bool RefuseStacked(const DriveRecord& drive) {
    // A loop device that clears itself lets go a moment after its last
    // file system has been unmounted.
    DriveDevices now = CurrentDevices(drive);
    for (int look = 0; !now.stacked.empty() && look < StackedLooks; ++look) {
        std::this_thread::sleep_for(StackedPause);
        now = CurrentDevices(drive);
    }
    if (now.stacked.empty()) return false;
    for (const auto& stacked : now.stacked)
        LogWrite(LogNormal, "Error: /dev/%s is still in use on %s (Disk %u); close it first.",
                 Printable(stacked.name).c_str(), Printable(ShownName(drive)).c_str(), drive.diskNumber);
    return true;
}

}  // namespace

int LockAndDismountVolumes(DriveRecord& drive) {
    const DriveDevices devices = CurrentDevices(drive);
    DriveMounts mounts = CurrentMounts(devices);
    const std::vector<dev_t> volumes = MountedVolumes(devices, mounts);
    for (dev_t volume : volumes)
        LogWrite(LogDebug, "Attempting to Lock Volume %s to prepare for write.", NodeOf(devices, volume).c_str());

    bool stoppedBusy = false;
    Outcome outcome = Lock(drive, devices, mounts);
    if (outcome == Outcome::Aborted || (outcome == Outcome::Busy && Aborting())) return TakeoverAborted;
    if (outcome != Outcome::Refused)
        for (dev_t volume : volumes)
            LogWrite(LogDebug, "Unmounting Volume %s to prepare for write.", NodeOf(devices, volume).c_str());
    if (outcome == Outcome::Busy) outcome = Dismount(drive, devices, mounts, stoppedBusy);
    if (outcome == Outcome::Refused || outcome == Outcome::Busy) return TakeoverRefused;
    if (RefuseStacked(drive)) return TakeoverRefused;

    // What a detached file system left in a partition's cache goes out now,
    // before the job writes, not over the job's data later.
    for (const std::string& node : devices.partitionNodes) platform::FlushPartition(node);

    if (!HoldDriveExclusive(drive)) {
        const int error = errno;
        if (stoppedBusy && error == EBUSY && CurrentMounts(devices).own.empty()) {
            // A file system that was stopped and detached while files on it
            // were still open keeps its partition claimed until they close;
            // it can no longer write to the drive.
            LogWrite(LogDebug, "%s is still claimed by a stopped file system; the job goes on.",
                     drive.devicePath.c_str());
            return TakeoverDone;
        }
        LogText(LogDebug, FormatSystemError(error, drive.devicePath.c_str()));
        LogWrite(LogNormal, "Error: %s (Disk %u) is in use by the system or another program.",
                 Printable(ShownName(drive)).c_str(), drive.diskNumber);
        return TakeoverRefused;
    }
    return TakeoverDone;
}

void UnlockVolumes(DriveRecord& drive) {
    for (PartitionRecord& partition : drive.partitions) platform::ReleaseVolume(partition.volumeHandle);
}

}  // namespace tarnwick
