/*
 * Converts the drive table to JSON for the window and turns the drives a run names back into
 * `selected` marks on that same table. Session::List posts the message right after discovery;
 * Session::Run later passes in the window's choice, and StartRun counts the marks. The two
 * directions are tied by the device number and diskSequence, which a run has to send back
 * unchanged. The table belongs to the caller and is changed here only in its `selected` marks.
 */
#include "helper/DriveMessages.h"

#include "common/Text.h"
#include "drives/DriveText.h"

namespace tarnwick::helper {

namespace {

// Any style other than Gpt and Raw is reported as "mbr", so a new enumerator needs its own case.
const char* StyleName(PartitionStyle style) {
    switch (style) {
        case PartitionStyle::Gpt: return "gpt";
        case PartitionStyle::Raw: return "raw";
        default: return "mbr";
    }
}

nlohmann::json PartitionMessage(const PartitionRecord& record) {
    const PartitionInfo& info = record.partitionInfo;
    // Made an array at once so that a partition with nothing stacked sends [] and not null.
    nlohmann::json stacked = nlohmann::json::array();
    for (const StackedVolume& volume : record.stacked)
        stacked.push_back({{"name", volume.name},
                           {"devicePath", volume.devicePath},
                           {"device", static_cast<uint64_t>(volume.device)},
                           {"mountPoint", volume.mountPoint},
                           {"label", volume.volumeLabel},
                           {"fileSystem", volume.fileSystem}});
    return {{"number", info.partitionNumber},   {"start", info.startingOffset}, {"length", info.partitionLength},
            {"style", StyleName(info.partitionStyle)}, {"type", info.partitionType}, {"boot", info.bootIndicator},
            {"gptType", info.gptType},          {"gptName", info.gptName},      {"volumePath", record.volumePath},
            {"mountPoint", record.mountPoint},  {"label", record.volumeLabel},  {"fileSystem", record.fileSystem},
            {"stacked", std::move(stacked)},    {"text", PartitionText(record)}};
}

}  // namespace

nlohmann::json DriveListMessage(const DriveTable& table) {
    nlohmann::json drives = nlohmann::json::array();
    // The slot is the index in the table, not a running count: with records 0 and 2 in use, the
    // slots sent are 0 and 2.
    for (size_t slot = 0; slot < table.records.size(); ++slot) {
        const DriveRecord& drive = table.records[slot];
        if (!drive.InUse()) continue;
        nlohmann::json partitions = nlohmann::json::array();
        for (const PartitionRecord& partition : drive.partitions) partitions.push_back(PartitionMessage(partition));
        drives.push_back({{"slot", slot},
                          {"device", static_cast<uint64_t>(drive.diskDevice)},
                          {"diskSequence", drive.diskSequence},
                          {"path", drive.devicePath},
                          {"name", drive.displayName},
                          {"serial", drive.serialNumber},
                          {"usbPort", drive.usbPort},
                          {"size", drive.diskSize},
                          {"diskNumber", drive.diskNumber},
                          {"bytesPerSector", drive.bytesPerSector},
                          {"style", StyleName(drive.partitionStyle)},
                          {"text", DriveText(drive)},
                          {"partitions", std::move(partitions)}});
    }
    return {{"type", "drives"}, {"drives", std::move(drives)}};
}

// Old marks are cleared before any check, so a refusal never leaves an earlier run's choice
// standing. A drive named twice is simply marked twice and counts once.
std::string SelectListedDrives(DriveTable& table, const nlohmann::json& drives) {
    for (DriveRecord& drive : table.records) drive.selected = false;
    if (!drives.is_array() || drives.empty()) return "The run names no drive: nothing was opened.";
    if (drives.size() > MaxDrives) return "Refused: the run names more drives than can be listed: nothing was opened.";
    size_t position = 0;
    for (const nlohmann::json& named : drives) {
        ++position;
        // value() throws on anything but an object, hence the test first. A missing key gives
        // null, which fails the number test below and ends in the refusal.
        const nlohmann::json device = named.is_object() ? named.value("device", nlohmann::json()) : nlohmann::json();
        const nlohmann::json sequence =
            named.is_object() ? named.value("diskSequence", nlohmann::json()) : nlohmann::json();
        DriveRecord* found = nullptr;
        // Both numbers must match, so a device number now held by another disk sequence is not
        // accepted. Text, negative numbers and fractions such as 8.0 are not unsigned and match
        // nothing.
        if (device.is_number_unsigned() && sequence.is_number_unsigned())
            for (DriveRecord& drive : table.records)
                if (drive.InUse() && static_cast<uint64_t>(drive.diskDevice) == device.get<uint64_t>() &&
                    drive.diskSequence == sequence.get<uint64_t>())
                    found = &drive;
        if (!found) {
            // Drives before this one are already marked: if the third of three is unknown, the
            // first two are unmarked again and the text names drive 3.
            for (DriveRecord& drive : table.records) drive.selected = false;
            // Named by its place in the list, never by the peer's text.
            return "Refused: drive " + std::to_string(position) +
                   " of the run is not one that was listed: nothing was opened. Refresh drives.";
        }
        found->selected = true;
    }
    return {};
}

}  // namespace tarnwick::helper
