/*
 * Translates between the helper's JSON messages and the window's own records. Incoming drive lists
 * go through TakeListedDrives, which fills the table slot by slot with ReadListedDrive;
 * SameListedDrive tells whether a listed entry is still a known record's disk. Outgoing,
 * RunMessage turns the confirmed options and the selected records into one message. Incoming
 * fields are read through Field, so a missing or wrongly typed one becomes a default and does not
 * throw.
 */
#include "app/service/HelperMessages.h"

#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <type_traits>

#include "common/ActionTable.h"
#include "image/ImageSource.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {

// Any name other than "gpt" and "raw", an empty one included, counts as MBR.
PartitionStyle StyleNamed(const std::string& name) {
    if (name == "gpt") return PartitionStyle::Gpt;
    if (name == "raw") return PartitionStyle::Raw;
    return PartitionStyle::Mbr;
}

// Returns `otherwise` when the object is no object, lacks the key or holds another kind of value
// there. The check comes before get, which throws on a type mismatch. T decides the check: string,
// boolean, or else number.
template <typename T>
T Field(const json& object, const char* key, T otherwise) {
    if (!object.is_object() || !object.contains(key)) return otherwise;
    const json& value = object.at(key);
    if constexpr (std::is_same_v<T, std::string>) {
        return value.is_string() ? value.get<std::string>() : otherwise;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value.is_boolean() ? value.get<bool>() : otherwise;
    } else {
        return value.is_number() ? value.get<T>() : otherwise;
    }
}

}  // namespace

// Strips a prefix of digits, a dot, digits and "s - ". In "12.345s - Ready" the first loop stops
// at the dot (2), the second at the "s" (6), and the text from 10 on, "Ready", is returned. A line
// that misses any part of the pattern, such as "12.s - Ready" with no digit after the dot, comes
// back whole.
std::string WithoutTimePrefix(const std::string& line) {
    size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at == 0 || at >= line.size() || line[at] != '.') return line;
    const size_t dot = at++;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    // `at` may equal the line's length here; compare accepts that position and finds no match.
    if (at == dot + 1 || line.compare(at, 4, "s - ") != 0) return line;
    return line.substr(at + 4);
}

// Overwrites the fields it reads and rebuilds the partition list from nothing, so a record can be
// read into again without keeping old partitions. Absent fields become empty or 0, except the
// sector size (512) and the styles (MBR).
void ReadListedDrive(const json& entry, DriveRecord& record) {
    record.devicePath = Field<std::string>(entry, "path", "");
    record.displayName = Field<std::string>(entry, "name", "");
    record.serialNumber = Field<std::string>(entry, "serial", "");
    record.usbPort = Field<std::string>(entry, "usbPort", "");
    record.diskSize = Field<uint64_t>(entry, "size", 0);
    record.diskNumber = Field<uint32_t>(entry, "diskNumber", 0);
    record.bytesPerSector = Field<uint32_t>(entry, "bytesPerSector", 512);
    record.diskDevice = static_cast<dev_t>(Field<uint64_t>(entry, "device", 0));
    record.diskSequence = Field<uint64_t>(entry, "diskSequence", 0);
    record.partitionStyle = StyleNamed(Field<std::string>(entry, "style", "mbr"));
    record.partitions.clear();
    // value() throws on anything but an object, and gives the default only when the key is absent.
    // A "partitions" that is null or a string comes through as it is, so the array check below is
    // still needed.
    const json partitions = entry.is_object() ? entry.value("partitions", json::array()) : json::array();
    if (!partitions.is_array()) return;
    for (const json& p : partitions) {
        PartitionRecord partition;
        PartitionInfo& info = partition.partitionInfo;
        info.partitionNumber = Field<uint32_t>(p, "number", 0);
        info.startingOffset = Field<int64_t>(p, "start", 0);
        info.partitionLength = Field<int64_t>(p, "length", 0);
        info.partitionStyle = StyleNamed(Field<std::string>(p, "style", "mbr"));
        info.partitionType = Field<uint8_t>(p, "type", 0);
        info.bootIndicator = Field<bool>(p, "boot", false);
        info.gptType = Field<std::string>(p, "gptType", "");
        info.gptName = Field<std::string>(p, "gptName", "");
        partition.volumePath = Field<std::string>(p, "volumePath", "");
        partition.mountPoint = Field<std::string>(p, "mountPoint", "");
        partition.volumeLabel = Field<std::string>(p, "label", "");
        partition.fileSystem = Field<std::string>(p, "fileSystem", "");
        const json stacked = p.is_object() ? p.value("stacked", json::array()) : json::array();
        // The same guard for the volumes stacked on a partition: anything but an array is read as
        // an empty one.
        for (const json& s : stacked.is_array() ? stacked : json::array()) {
            StackedVolume volume;
            volume.name = Field<std::string>(s, "name", "");
            volume.devicePath = Field<std::string>(s, "devicePath", "");
            volume.device = static_cast<dev_t>(Field<uint64_t>(s, "device", 0));
            volume.mountPoint = Field<std::string>(s, "mountPoint", "");
            volume.volumeLabel = Field<std::string>(s, "label", "");
            volume.fileSystem = Field<std::string>(s, "fileSystem", "");
            partition.stacked.push_back(std::move(volume));
        }
        record.partitions.push_back(std::move(partition));
    }
}

// The path alone does not identify a disk, since another one may later get the same path. Device
// number, disk sequence, size and serial must agree too; name and partitions are not compared, so
// a repartitioned disk still matches.
bool SameListedDrive(const json& entry, const DriveRecord& record) {
    return record.InUse() && Field<std::string>(entry, "path", "") == record.devicePath &&
           Field<uint64_t>(entry, "device", 0) == static_cast<uint64_t>(record.diskDevice) &&
           Field<uint64_t>(entry, "diskSequence", 0) == record.diskSequence &&
           Field<uint64_t>(entry, "size", 0) == record.diskSize &&
           Field<std::string>(entry, "serial", "") == record.serialNumber;
}

// Empties the table even when the list is not an array. Each entry goes to the slot it names, not
// to the next free one, so gaps in the numbering remain.
void TakeListedDrives(const json& drives, DriveTable& table) {
    table.Clear();
    if (!drives.is_array()) return;
    for (const json& entry : drives) {
        const int slot = Field<int>(entry, "slot", -1);
        // The range check must come first, as the slot then indexes the records. A missing slot
        // reads as -1 and is skipped; so is an entry without a path or one for a slot already in
        // use.
        if (!ValidSlot(slot) || Field<std::string>(entry, "path", "").empty() || table.records[slot].InUse()) continue;
        ReadListedDrive(entry, table.records[slot]);
    }
}

bool ValidSlot(int slot) { return slot >= 0 && slot < MaxDrives; }

// Names the drives by device number and disk sequence, not by slot or path. Only records both
// selected and in use are included; with none, "drives" is an empty array.
json RunMessage(const JobOptions& options, const DriveTable& table) {
    json named = json::array();
    for (const DriveRecord& record : table.records)
        if (record.selected && record.InUse())
            named.push_back({{"device", static_cast<uint64_t>(record.diskDevice)}, {"diskSequence", record.diskSequence}});
    json message{{"type", "run"},
                 {"action", ActionWord(options.action)},
                 {"drives", std::move(named)},
                 {"verify", options.verify},
                 {"extend", options.extend},
                 {"bootOnly", options.bootOnly},
                 {"useBlockMap", options.useBlockMap},
                 {"checkCapacity", options.checkCapacity},
                 {"requireSignedBmap", options.requireSignedBmap},
                 {"plainImage", options.plainImage}};
    // Sent for a write only, and left out when no sum was given.
    if (options.action == ActionType::Write && !options.sha256.empty()) message["sha256"] = options.sha256;
    const bool address = options.action == ActionType::Write && IsImageUrl(options.imagePath);
    if (options.action == ActionType::Write || options.action == ActionType::Create) {
        // The helper takes only absolute paths: a relative one is the window's.
        std::string path = options.imagePath;
        // An address is left as it stands. With the window in /home/user, "images/a.img" becomes
        // "/home/user/images/a.img".
        if (!address && !path.empty() && path[0] != '/') {
            char folder[PATH_MAX];
            if (::getcwd(folder, sizeof folder)) path = std::string(folder) + "/" + path;
        }
        message["imagePath"] = path;
    }
    return message;
}

// Writing becomes Working; a phase without a case of its own counts as Waiting.
DriveStatus StatusOf(helper::DrivePhase phase) {
    switch (phase) {
        case helper::DrivePhase::Writing: return DriveStatus::Working;
        case helper::DrivePhase::Verifying: return DriveStatus::Verifying;
        case helper::DrivePhase::Extending: return DriveStatus::Extending;
        case helper::DrivePhase::Reformatting: return DriveStatus::Reformatting;
        case helper::DrivePhase::Done: return DriveStatus::Done;
        case helper::DrivePhase::Failed: return DriveStatus::Failed;
        case helper::DrivePhase::Aborted: return DriveStatus::Aborted;
        default: return DriveStatus::Waiting;
    }
}

// A message without a text in "line" gives an empty string.
std::string LogLineOf(const json& message) { return WithoutTimePrefix(Field<std::string>(message, "line", "")); }

}  // namespace tarnwick
