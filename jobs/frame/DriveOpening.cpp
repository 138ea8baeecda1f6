/*
 * Opens a drive by its path and then proves from the open handle that it is still the one in the
 * record. OpenListedDrive does this for both reading and writing, and leaves driveHandle open only
 * when size and serial match as well. HoldDriveExclusive comes later, on a handle opened that way,
 * and swaps it for an exclusive one.
 */
#include "jobs/frame/DriveOpening.h"

#include <cerrno>

#include "common/Text.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"
#include "platform/linux/DiskEnumeration.h"
#include "platform/linux/DiskIdentity.h"

namespace tarnwick {

namespace {

constexpr size_t SerialCapacity = 64;

platform::ListedDisk ListedOf(const DriveRecord& drive) { return {drive.diskDevice, drive.diskSequence}; }

// Why the open drive is not the listed one; empty when it is.
std::string ChangeOf(const DriveRecord& drive) {
    // Asked of the open handle, so the answer concerns the device that will be used even if the
    // path changes meanwhile.
    const uint64_t size = platform::DeviceSize(drive.driveHandle);
    if (size != drive.diskSize)
        return Format(ShortTextCapacity, "its size is %llu bytes, not %llu", static_cast<unsigned long long>(size),
                      static_cast<unsigned long long>(drive.diskSize));
    // A disk whose strings cannot be read has no serial, as at discovery.
    platform::DiskStrings strings;
    platform::QueryDiskStrings(platform::DiskNameOf(drive.devicePath), strings);
    // The serial is converted and cut before comparing, since the record holds text in that form;
    // a raw comparison could refuse an unchanged drive.
    if (CutToFit(Latin1ToUtf8(strings.serial), SerialCapacity) != drive.serialNumber) return "its serial differs";
    return {};
}

void Refuse(DriveRecord& drive, const std::string& why) {
    LogWrite(LogNormal, "Error: %s (Disk %u) is not the drive that was listed: %s. Refresh drives.",
             Printable(ShownName(drive)).c_str(), drive.diskNumber, why.c_str());
    drive.SetStatus(DriveStatus::Failed, DriveChangedText);
}

}  // namespace

namespace {

DriveOpen OpenListedDrive(DriveRecord& drive, bool readOnly) {
    int fd = -1;
    switch (platform::OpenListedDisk(drive.devicePath, ListedOf(drive), false, fd, readOnly)) {
        case platform::DiskOpening::Opened: break;
        case platform::DiskOpening::Gone:
            LogWrite(LogNormal, "Error: Drive %s (Disk %u) no longer exists.", Printable(ShownName(drive)).c_str(),
                     drive.diskNumber);
            drive.SetStatus(DriveStatus::Failed, "Device no longer exists.");
            return DriveOpen::Refused;
        case platform::DiskOpening::NotTheDisk:
            Refuse(drive, drive.devicePath + " is another device now");
            return DriveOpen::Refused;
        // Nothing is logged and errno is left as it is, because the caller reads it next to word
        // the failure.
        case platform::DiskOpening::Failed: return DriveOpen::Failed;
    }
    drive.driveHandle = fd;
    const std::string change = ChangeOf(drive);
    if (!change.empty()) {
        // Closed before the refusal is logged, so a drive that is not the listed one is not kept
        // open or locked.
        platform::CloseDevice(drive.driveHandle);
        Refuse(drive, change);
        return DriveOpen::Refused;
    }
    return DriveOpen::Opened;
}

}  // namespace

DriveOpen OpenDriveForJob(DriveRecord& drive) { return OpenListedDrive(drive, false); }

DriveOpen OpenDriveForReading(DriveRecord& drive) { return OpenListedDrive(drive, true); }

bool HoldDriveExclusive(DriveRecord& drive) {
    // The lock passes from the plain handle to the exclusive one.
    platform::UnlockDisk(drive.driveHandle);
    int fd = -1;
    if (platform::OpenListedDisk(drive.devicePath, ListedOf(drive), true, fd) != platform::DiskOpening::Opened) {
        // Saved before the lock is taken back, which may change errno. An errno of 0 becomes
        // ENODEV, so the caller is never told of a failure without an error.
        int error = errno != 0 ? errno : ENODEV;
        platform::LockDisk(drive.driveHandle);
        errno = error;
        return false;
    }
    // The plain handle is closed only once the exclusive one exists; until then a refusal leaves
    // the caller with a usable handle.
    platform::CloseDevice(drive.driveHandle);
    drive.driveHandle = fd;
    return true;
}

}  // namespace tarnwick
