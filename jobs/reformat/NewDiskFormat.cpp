// The format half of the Reformat action: the drive is found again among
// the USB disks by its new MBR signature, and mkntfs puts the NTFS file
// system on its first partition, looked at every 500 ms and ended when the
// run is aborted. Once formatted, the partition's type byte says NTFS.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "jobs/frame/DriveOpening.h"
#include "jobs/reformat/ReformatJob.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"
#include "platform/linux/DiskSearch.h"
#include "platform/linux/NewDiskTable.h"
#include "platform/linux/NtfsFormat.h"

namespace tarnwick {

namespace {

constexpr auto PollPause = std::chrono::milliseconds(500);
constexpr const char* ServiceFailed = "Error: VDS Service failed.";

bool Aborting() { return runState.load() == RunState::Aborting; }

class DiskFormat {
public:
    DiskFormat(DriveRecord& drive, const DiskGuid& guid) : drive_(drive), guid_(guid) {}
    // What the format part ends with: an empty message after success or an
    // abort (`formatted` tells which), else the reason.
    std::string Run(bool& formatted);

private:
    const char* Name() const { return ShownName(drive_); }
    const char* Path() const { return drive_.devicePath.c_str(); }
    bool Find(platform::FoundDisk& found);
    void Describe(const platform::FoundDisk& found) const;
    bool IsTheNewPartition(const platform::FoundDisk& found) const;
    std::string Format(const platform::FoundDisk& found, bool& formatted);
    bool MarkNtfs();
    void LogToolOutput(const std::string& output) const;

    DriveRecord& drive_;
    const DiskGuid& guid_;
};

bool DiskFormat::Find(platform::FoundDisk& found) {
    const bool any = platform::FindUsbDiskBySignature(guid_.data1, found, [&](const std::string&, int error) {
        LogWrite(LogDebug, "Error: pDisk->GetIdentificationData() failed (%x) on %s.", static_cast<unsigned>(error),
                 Path());
    });
    if (!any) LogWrite(LogDebug, "Warning: No more IVdsSWProviders found on %s.", Path());
    return any;
}

void DiskFormat::Describe(const platform::FoundDisk& found) const {
    LogWrite(LogDebug, "Found Drive: %s", Printable(found.devicePath).c_str());
    LogWrite(LogDebug, "  Device Type: %x", static_cast<unsigned>(found.deviceType));
    LogWrite(LogDebug, "  Bus Type: %x", static_cast<unsigned>(found.busType));
    LogWrite(LogDebug, "  Vendor Id: %s", Printable(found.vendor).c_str());
    LogWrite(LogDebug, "  Product Id: %s", Printable(found.model).c_str());
    LogWrite(LogDebug, "  Product Revision: %s", Printable(found.revision).c_str());
    LogWrite(LogDebug, "  Serial Number: %s", Printable(Latin1ToUtf8(found.serial)).c_str());
    char rest[17];
    for (size_t i = 0; i < guid_.data4.size(); ++i) std::snprintf(rest + 2 * i, 3, "%02x", guid_.data4[i]);
    LogWrite(LogDebug, "  GUID: %x-%x-%x-%s", guid_.data1, static_cast<unsigned>(guid_.data2),
             static_cast<unsigned>(guid_.data3), rest);
}

// The kernel has the partition of the new table: from the second sector to
// one sector before the end of the drive.
bool DiskFormat::IsTheNewPartition(const platform::FoundDisk& found) const {
    const int64_t sector = drive_.bytesPerSector;
    return !found.firstPartition.empty() && found.firstStart == sector &&
           found.firstLength == static_cast<int64_t>(drive_.diskSize) - 2 * sector;
}

void DiskFormat::LogToolOutput(const std::string& output) const {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) LogText(LogDebug, Printable(line));
}

// The partition's type byte becomes NTFS's, as a formatted NTFS partition's
// entry says it.
bool DiskFormat::MarkNtfs() {
    if (OpenDriveForJob(drive_) != DriveOpen::Opened) {
        if (drive_.statusText.empty()) LogText(LogDebug, FormatSystemError(errno, Path()));
        return false;
    }
    const bool marked = platform::SetMbrPartitionType(drive_.driveHandle, drive_.devicePath, 1, NtfsPartitionType);
    const int error = errno;
    platform::CloseDevice(drive_.driveHandle);
    if (!marked) LogText(LogDebug, FormatSystemError(error, Path()));
    return marked;
}

std::string DiskFormat::Format(const platform::FoundDisk& found, bool& formatted) {
    LogWrite(LogNormal, "Starting VDS formatting on Drive %s (Disk %u)", Name(), drive_.diskNumber);
    platform::NtfsFormatRequest request;
    request.partitionPath = found.firstPartition;
    request.startSector = static_cast<uint64_t>(found.firstStart) / drive_.bytesPerSector;
    request.label = FormatLabel;
    request.clusterBytes = FormatClusterBytes;
    const std::vector<std::string> arguments = platform::NtfsFormatArguments(request);
    std::string command;
    for (const auto& argument : arguments) command += (command.empty() ? "" : " ") + argument;
    LogWrite(LogDebug, "Running %s", Printable(command).c_str());
    platform::RunningTool tool;
    if (!platform::StartNtfsFormat(tool, request)) {
        LogWrite(LogDebug, "Error: pVolumeMF->Format() failed (%x) on %s. Aborting...", static_cast<unsigned>(errno),
                 Path());
        return ServiceFailed;
    }
    for (;;) {
        if (Aborting()) {
            tool.End();
            LogToolOutput(tool.Result().output);
            LogWrite(LogNormal, "Format %s (Disk %u) aborted by user.", Name(), drive_.diskNumber);
            drive_.SetStatus(DriveStatus::Aborted, "User aborted.");
            return {};
        }
        if (!tool.Finished()) {
            WaitForRunEvent(PollPause, Aborting);
            continue;
        }
        LogToolOutput(tool.Result().output);
        const int result = tool.Result().exitStatus;
        LogWrite(LogDebug, "Format return result (%x) on %s.", static_cast<unsigned>(result), Path());
        if (result != 0) return ServiceFailed;
        if (!MarkNtfs()) return ServiceFailed;
        formatted = true;
        return {};
    }
}

std::string DiskFormat::Run(bool& formatted) {
    formatted = false;
    platform::FoundDisk found;
    if (!Find(found)) return ServiceFailed;
    Describe(found);
    if (found.device != drive_.diskDevice) {
        // Another disk took the same signature in the meantime: it is not
        // this job's to format.
        LogWrite(LogNormal, "Error: %s carries the new signature of %s (Disk %u); it is left alone.",
                 Printable(found.devicePath).c_str(), Name(), drive_.diskNumber);
        return ServiceFailed;
    }
    if (!IsTheNewPartition(found)) {
        LogWrite(LogDebug, "Error: No more volumes found on %s. Aborting...", Path());
        return ServiceFailed;
    }
    return Format(found, formatted);
}

}  // namespace

void FormatNewDisk(DriveRecord& drive, const DiskGuid& guid) {
    if (platform::FindTool(platform::NtfsFormatTool).empty()) {
        LogWrite(LogNormal, "Error: Failed initialize VDS service for Drive %s (Disk %u).", ShownName(drive),
                 drive.diskNumber);
        drive.SetStatus(DriveStatus::Failed, "Format failed. Failed to initilize VDS service.");
        return;
    }
    LogWrite(LogDebug, "VDS Service Loaded");

    bool formatted = false;
    const std::string message = DiskFormat(drive, guid).Run(formatted);
    if (!message.empty()) LogWrite(LogDebug, "%s on %s", message.c_str(), drive.devicePath.c_str());
    if (formatted) {
        drive.SetStatus(DriveStatus::Done, "");
    } else if (drive.status.load() != DriveStatus::Aborted) {
        // A failure while an abort was asked for is still a failure: the
        // drive never ends in Reformatting.
        drive.SetStatus(DriveStatus::Failed, "Format failed. VDS service failed.");
    }
}

}  // namespace tarnwick
