// Linux take-over of a drive's mounted volumes: "lock" is a clean unmount of
// every mount of the partition (retried while busy), "dismount" a forced
// detach, and the partition node is then held, exclusively where the kernel
// allows it, so that nothing mounts it again while the job runs.
#include "jobs/write/VolumeTakeover.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "log/Log.h"
#include "platform/linux/VolumeLock.h"

namespace tarnwick {

namespace {

constexpr int TakeoverAttempts = 20;
constexpr auto TakeoverPause = std::chrono::milliseconds(500);

// Runs `attempt` (0 or errno) up to 20 times, 500 ms after every failure, the
// last one included. Returns 0 or the errno of the last attempt.
template <typename Attempt>
int Retry(Attempt attempt) {
    int error = 0;
    for (int i = 0; i < TakeoverAttempts; ++i) {
        error = attempt();
        if (error == 0) return 0;
        std::this_thread::sleep_for(TakeoverPause);
    }
    return error;
}

}  // namespace

int LockAndDismountVolumes(DriveRecord& drive) {
    for (PartitionRecord& partition : drive.partitions) {
        if (partition.volumePath.empty()) continue;
        const char* volume = partition.volumePath.c_str();

        partition.volumeHandle = platform::OpenVolume(partition.volumePath);
        if (partition.volumeHandle < 0) {
            LogText(LogDebug, FormatSystemError(errno, volume));
            LogWrite(LogNormal, "Error: Failed to open Volume %s.", volume);
            return 0;
        }
        dev_t device = platform::DeviceNumberOf(partition.volumeHandle);
        if (device == 0) device = partition.volumeDevice;

        LogWrite(LogDebug, "Attempting to Lock Volume %s to prepare for write.", volume);
        if (int error = Retry([&] { return platform::UnmountAll(device); })) {
            LogText(LogDebug, FormatSystemError(error, volume));
            LogWrite(LogNormal, "Warning: Failed to lock Volume %s.", volume);
        }

        LogWrite(LogDebug, "Unmounting Volume %s to prepare for write.", volume);
        const bool stopped = platform::StopWrites(device);
        if (int error = Retry([&] { return platform::DetachAll(device); })) {
            LogText(LogDebug, FormatSystemError(error, volume));
            LogWrite(LogNormal, "Warning: Failed to Dismount Volume %s.", volume);
        }

        // A lazily detached file system that still has open files keeps the
        // device claimed; the plain handle is then what the job holds. What
        // it left in the partition's cache goes out now, before the job
        // writes, not over the job's data later.
        bool held = platform::HoldExclusive(partition.volumePath, partition.volumeHandle);
        if (!held && !stopped) {
            // A file system that could not be stopped may still write until
            // it lets go of the device: wait for that.
            held = Retry([&] { return platform::HoldExclusive(partition.volumePath, partition.volumeHandle) ? 0 : EBUSY; }) == 0;
            if (!held)
                LogWrite(LogNormal,
                         "Warning: Volume %s is still in use; its file system may write to the drive when it is closed.",
                         volume);
        }
        platform::FlushVolume(partition.volumeHandle);
    }
    return 1;
}

void UnlockVolumes(DriveRecord& drive) {
    for (PartitionRecord& partition : drive.partitions) platform::ReleaseVolume(partition.volumeHandle);
}

}  // namespace tarnwick
