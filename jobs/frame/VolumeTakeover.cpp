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
#include <optional>
#include <set>
#include <thread>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "jobs/frame/DriveOpening.h"
#include "log/Log.h"
#include "platform/linux/DiskEnumeration.h"
#include "platform/linux/MountHolders.h"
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

// At most this many processes are named for one busy mount.
constexpr size_t NamedHolders = 5;

// "PID 4242 (sleep), PID 4250 (bash) and 2 more", or "the system" when no
// process holds it (a kernel user, another mount namespace).
std::string HoldersText(const platform::Holders& holders) {
    if (holders.processes.empty()) return "the system";
    std::string text;
    for (size_t i = 0; i < holders.processes.size(); ++i)
        text += Format(ShortTextCapacity, "%sPID %d (%s)", i ? ", " : "", static_cast<int>(holders.processes[i].pid),
                       Printable(holders.processes[i].command).c_str());
    if (holders.more) text += Format(ShortTextCapacity, " and %zu more", holders.more);
    return text;
}

// What holds each busy mount of the drive, by mount id:
// "/media/user/DATA (/dev/sdb1) held by PID 4242 (sleep)".
struct BusyMounts {
    std::map<int, std::string> named;
    std::string all;  // every one, "; " between them
};

BusyMounts NameBusyMounts(const DriveDevices& devices, const DriveMounts& mounts) {
    BusyMounts busy;
    std::set<int> parents;
    for (const auto& mount : mounts.own) parents.insert(mount.parentId);
    for (const auto& mount : mounts.own) {
        platform::HeldThings things;
        things.mountIds.insert(mount.mountId);
        things.fileSystems.insert(mount.device);
        const platform::Holders holders = platform::ProcessesHolding(things, NamedHolders);
        const std::string text = Printable(mount.mountPoint) + " (" +
                                 Printable(NodeOf(devices, DriveDeviceOf(devices, mount))) + ") held by " +
                                 HoldersText(holders);
        busy.named[mount.mountId] = text;
        // A mount kept only by another of the drive's on it is told by that one.
        if (holders.processes.empty() && parents.count(mount.mountId)) continue;
        busy.all += (busy.all.empty() ? "" : "; ") + text;
    }
    return busy;
}

// One pass of `flags` unmounts over the drive's mounts, innermost first;
// the mounts left afterwards are in `mounts`, the last errno in `error`.
// With `stop`, each file system is stopped first (the devices stopped are
// kept there), and one that cannot be stopped is only unmounted cleanly,
// never detached: a detached file system still in use would hold the
// drive, and write to it, until its last user lets go, while the stick
// looked unmounted. When that fails its mount is `unstoppable`, and the
// pass ends.
Outcome UnmountPass(const DriveRecord& drive, const DriveDevices& devices, DriveMounts& mounts, int flags,
                    std::set<dev_t>* stop, int& error, const BusyMounts* busy = nullptr,
                    std::optional<platform::MountEntry>* unstoppable = nullptr) {
    mounts = CurrentMounts(devices);
    if (RefuseForeignChild(drive, mounts)) return Outcome::Refused;
    if (mounts.own.empty()) return Outcome::Clear;
    for (const auto& mount : mounts.own) {
        int mountFlags = flags;
        if (stop && !stop->count(mount.device)) {
            if (platform::StopWritesOf(mount)) {
                stop->insert(mount.device);
                if (busy)
                    if (const auto named = busy->named.find(mount.mountId); named != busy->named.end())
                        LogWrite(LogNormal, "Shut down %s: its programs can no longer write to the drive.",
                                 named->second.c_str());
            } else {
                mountFlags = 0;
            }
        }
        if (int failure = platform::UnmountOne(mount, mountFlags)) {
            error = failure;
            if (mountFlags != flags) {
                if (unstoppable) *unstoppable = mount;
                return Outcome::Busy;
            }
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
    for (int attempt = 1;; ++attempt) {
        Outcome outcome = UnmountPass(drive, devices, mounts, 0, nullptr, error);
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
// A file system that cannot be stopped while it is held is left mounted and
// the drive refused, named with what holds it.
Outcome Dismount(const DriveRecord& drive, const DriveDevices& devices, DriveMounts& mounts, const BusyMounts& busy,
                 bool& stoppedBusy) {
    int error = 0;
    std::set<dev_t> stopped;
    for (int attempt = 1; attempt <= TakeoverAttempts; ++attempt) {
        std::optional<platform::MountEntry> unstoppable;
        Outcome outcome = UnmountPass(drive, devices, mounts, MNT_DETACH, &stopped, error, &busy, &unstoppable);
        stoppedBusy = stoppedBusy || !stopped.empty();
        if (unstoppable) {
            const auto named = busy.named.find(unstoppable->mountId);
            LogWrite(LogNormal,
                     "Error: %s (Disk %u) is in use by the system or another program: %s; its file system (%s) "
                     "cannot be shut down while in use, so it is left mounted.",
                     Printable(ShownName(drive)).c_str(), drive.diskNumber,
                     named != busy.named.end() ? named->second.c_str() : Printable(unstoppable->mountPoint).c_str(),
                     Printable(unstoppable->fsType).c_str());
            return Outcome::Refused;
        }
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
    BusyMounts busy;
    if (outcome == Outcome::Busy) {
        // Named before anything is stopped, and asked about: No leaves
        // the drive as it is, so that every attempt ends alike.
        busy = NameBusyMounts(devices, mounts);
        const std::string question = Format(MessageCapacity,
                                            "%s (Disk %u) is in use: %s.\r\n\r\nShut its file system down and take "
                                            "the drive anyway? What the programs have not saved there is lost.",
                                            Printable(ShownName(drive)).c_str(), drive.diskNumber, busy.all.c_str());
        const auto& ask = drive.options.takeBusyDrive;
        if (ask && !ask(question)) {
            LogWrite(LogNormal, "Error: %s (Disk %u) is in use by the system or another program: %s; it is left as it is.",
                     Printable(ShownName(drive)).c_str(), drive.diskNumber, busy.all.c_str());
            return TakeoverRefused;
        }
        if (Aborting()) return TakeoverAborted;
    }
    if (outcome != Outcome::Refused)
        for (dev_t volume : volumes)
            LogWrite(LogDebug, "Unmounting Volume %s to prepare for write.", NodeOf(devices, volume).c_str());
    if (outcome == Outcome::Busy) outcome = Dismount(drive, devices, mounts, busy, stoppedBusy);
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
        // Who holds it, when a process does: one with a node of the drive
        // open, or a file of its detached file system.
        platform::HeldThings things;
        for (const auto& [device, node] : devices.nodes) {
            things.nodes.insert(node);
            things.fileSystems.insert(device);
        }
        const platform::Holders holders = platform::ProcessesHolding(things, NamedHolders);
        if (holders.processes.empty())
            LogWrite(LogNormal, "Error: %s (Disk %u) is in use by the system or another program.",
                     Printable(ShownName(drive)).c_str(), drive.diskNumber);
        else
            LogWrite(LogNormal, "Error: %s (Disk %u) is in use by the system or another program: held by %s.",
                     Printable(ShownName(drive)).c_str(), drive.diskNumber, HoldersText(holders).c_str());
        return TakeoverRefused;
    }
    return TakeoverDone;
}

void UnlockVolumes(DriveRecord& drive) {
    for (PartitionRecord& partition : drive.partitions) platform::ReleaseVolume(partition.volumeHandle);
}

}  // namespace tarnwick
